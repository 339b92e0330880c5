// orisona-llm generate: streams a reply from a model folder and reports its speed.
#include "clifiles.h"
#include "command.h"

#include "orisona/generator.h"
#include "orisona/lookup.h"
#include "orisona/tokenizer.h"

#include <simdjson.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* kUsage = "generate <model-dir> (--prompt T | --messages F.json|-) [--system S] [--temperature 0] "
                     "[--top-p 1] [--seed N] [--max-steps N] [--threads N] [--lookup on|off] [--kjv bible_en_kjv.json] "
                     "[--packed-weights FILE | --no-packed-weights]";

// A JSON list of {"role", "content"} objects.
std::vector<orisona::Message> readMessages(const std::string& path)
{
    namespace sj = simdjson;
    const std::string text = orisona::cli::readAll(path);
    sj::dom::parser parser;
    sj::dom::array list;
    if (parser.parse(sj::padded_string(text)).get_array().get(list))
        throw std::runtime_error(path + ": expected a JSON list of {\"role\", \"content\"} objects");
    std::vector<orisona::Message> messages;
    for (auto item : list) {
        std::string_view role, content;
        if (item["role"].get_string().get(role) || item["content"].get_string().get(content))
            throw std::runtime_error(path + ": message " + std::to_string(messages.size())
                + " lacks a \"role\" or \"content\" string");
        messages.push_back({ std::string(role), std::string(content) });
    }
    if (messages.empty())
        throw std::runtime_error(path + ": no messages");
    return messages;
}

double number(std::string_view flag, const char* value)
{
    try {
        std::size_t used = 0;
        const double v = std::stod(value, &used);
        if (used == std::string_view(value).size())
            return v;
    } catch (const std::exception&) {
    }
    throw std::runtime_error(std::string(flag) + " needs a number, not '" + value + "'");
}

const char* stopText(orisona::StopReason reason)
{
    switch (reason) {
    case orisona::StopReason::EndOfTurn:
        return "end of turn";
    case orisona::StopReason::StepLimit:
        return "step limit";
    case orisona::StopReason::ContextFull:
        return "context full";
    case orisona::StopReason::Cancelled:
        return "cancelled";
    }
    return "?";
}

int run(std::span<char*> args)
{
    std::string dir, prompt, messagesFile, system, packedWeights, kjv;
    bool noPackedWeights = false;
    orisona::GenerationOptions options;
    orisona::SessionOptions sessionOptions;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--prompt" && hasValue)
            prompt = args[++i];
        else if (a == "--messages" && hasValue)
            messagesFile = args[++i];
        else if (a == "--system" && hasValue)
            system = args[++i];
        else if (a == "--temperature" && hasValue)
            options.temperature = float(number(a, args[++i]));
        else if (a == "--top-p" && hasValue)
            options.topP = float(number(a, args[++i]));
        else if (a == "--seed" && hasValue)
            options.seed = std::uint64_t(number(a, args[++i]));
        else if (a == "--max-steps" && hasValue)
            options.maxSteps = int(number(a, args[++i]));
        else if (a == "--threads" && hasValue)
            sessionOptions.threads = int(number(a, args[++i]));
        else if (a == "--packed-weights" && hasValue)
            packedWeights = args[++i];
        else if (a == "--no-packed-weights")
            noPackedWeights = true;
        else if (a == "--lookup" && hasValue)
            options.lookup = orisona::cli::onOff(a, args[++i]);
        else if (a == "--kjv" && hasValue)
            kjv = args[++i];
        else if (dir.empty() && !a.starts_with("--"))
            dir = a;
        else
            throw std::runtime_error("unexpected argument '" + std::string(a) + "'\nusage: " + kUsage);
    }
    if (dir.empty() || prompt.empty() == messagesFile.empty())
        throw std::runtime_error(std::string("usage: ") + kUsage);

    std::vector<orisona::Message> messages;
    if (!messagesFile.empty()) {
        messages = readMessages(messagesFile);
    } else {
        if (!system.empty())
            messages.push_back({ "system", system });
        messages.push_back({ "user", prompt });
    }

    orisona::LoadOptions load;
    if (!noPackedWeights)
        load.packedWeights
            = packedWeights.empty() ? orisona::cli::defaultPackedWeights(dir) : std::filesystem::path(packedWeights);
    auto model = orisona::Model::load(dir, load);
    std::fprintf(stderr, "loaded %s in %.2f s (packed weights: %s)\n", dir.c_str(), model->loadSeconds(),
        model->packedWeightsStatus().c_str());
    orisona::Session session(model, sessionOptions);
    if (options.lookup && model->tokenizer())
        options.lookupCorpus = orisona::cli::kjvCorpus(*model->tokenizer(), kjv);
    const auto result = orisona::generate(session, messages, options, [](std::string_view piece) {
        std::fwrite(piece.data(), 1, piece.size(), stdout);
        std::fflush(stdout);
    });
    std::printf("\n");
    const int decoded = std::max(0, result.generatedTokens - 1); // the first token comes from prefill
    std::fprintf(stderr,
        "prompt: %d tokens (%d from cache) in %.2f s, %.1f tok/s\n"
        "generation: %d tokens in %.2f s, %.1f tok/s; stopped: %s\n",
        result.promptTokens, result.reusedTokens, result.prefillSeconds,
        result.prefillSeconds > 0 ? (result.promptTokens - result.reusedTokens) / result.prefillSeconds : 0.0,
        result.generatedTokens, result.decodeSeconds,
        result.decodeSeconds > 0 ? decoded / result.decodeSeconds : 0.0, stopText(result.stopReason));
    std::fprintf(stderr, "lookup: %s; %d passes, %d drafted tokens, %d accepted (%.2f per pass)\n",
        options.lookup ? "on" : "off", result.passes, result.draftedTokens, result.acceptedTokens,
        result.passes > 0 ? double(result.acceptedTokens) / result.passes : 0.0);
    return 0;
}

const orisona::cli::Registration reg { "generate", kUsage, &run };

} // namespace
