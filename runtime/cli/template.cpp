// orisona-llm template: renders a model folder's chat template for a JSON file of messages.
#include "clifiles.h"
#include "command.h"

#include "orisona/chattemplate.h"
#include "orisona/tokenizer.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// Copies the view into a std::string because sscanf needs a terminated string. "2024-05-08" gives
// year 2024, month 5, day 8, since %d reads decimal despite the leading zero; fewer than three
// numbers throws.
orisona::CalendarDate parseDate(std::string_view text)
{
    orisona::CalendarDate d;
    if (std::sscanf(std::string(text).c_str(), "%d-%d-%d", &d.year, &d.month, &d.day) != 3)
        throw std::runtime_error("--date wants YYYY-MM-DD, not '" + std::string(text) + "'");
    return d;
}

int run(std::span<char*> args)
{
    std::string dir, messagesFile;
    orisona::RenderOptions options;
    bool tokens = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // An option that lacks its value fails the i + 1 test, falls through to the last branch
        // and is reported as unexpected. The ++i consumes the value, so the loop does not take it
        // for the folder.
        if (a == "--messages" && i + 1 < args.size())
            messagesFile = args[++i];
        else if (a == "--date" && i + 1 < args.size())
            options.date = parseDate(args[++i]);
        else if (a == "--no-generation-prompt")
            options.addGenerationPrompt = false;
        else if (a == "--tokens")
            tokens = true;
        else if (dir.empty() && !a.starts_with("--"))
            dir = a;
        else
            throw std::runtime_error("unexpected argument '" + std::string(a) + "'");
    }
    if (dir.empty() || messagesFile.empty())
        throw std::runtime_error("usage: template <model-dir> --messages FILE|- [--date YYYY-MM-DD] "
                                 "[--no-generation-prompt] [--tokens]");

    const auto chatTemplate
        = orisona::ChatTemplate::fromTokenizerConfig(orisona::cli::modelFile(dir, "tokenizer_config.json"));
    // The file holds either a list of messages or an object of variables with "messages".
    std::string json = orisona::cli::readAll(messagesFile);
    const auto first = json.find_first_not_of(" \t\r\n");
    // Wraps a bare list so that renderJson gets an object either way: [{"role": "user"}] becomes
    // {"messages": [{"role": "user"}]}. Blank input has no first character to test and is passed
    // on unchanged.
    if (first != std::string::npos && json[first] == '[')
        json = "{\"messages\": " + json + "}";
    const std::string prompt = chatTemplate.renderJson(json, options);
    if (!tokens) {
        // Writes the exact byte count and adds no newline, so the output is the rendered prompt
        // byte for byte.
        std::fwrite(prompt.data(), 1, prompt.size(), stdout);
        return 0;
    }
    const auto tokenizer = orisona::Tokenizer::fromFile(orisona::cli::modelFile(dir, "tokenizer.json"));
    const auto ids = tokenizer.encode(prompt, false);
    for (std::size_t i = 0; i < ids.size(); ++i)
        std::printf(i ? " %d" : "%d", ids[i]);
    std::printf("\n");
    return 0;
}

// Constructing this object is what adds the command to the registry; main then finds it by name,
// with no direct call to this file.
const orisona::cli::Registration reg { "template",
    "template <model-dir> --messages FILE|- [--date YYYY-MM-DD] "
    "[--no-generation-prompt] [--tokens]",
    &run };

} // namespace
