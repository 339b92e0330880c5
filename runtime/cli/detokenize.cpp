// orisona-llm detokenize: the text of ids given as arguments or on standard input.
#include "clifiles.h"
#include "command.h"

#include "orisona/tokenizer.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void parseIds(std::string_view text, std::vector<orisona::TokenId>& ids)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == ',' || text[i] == '\r'
            || text[i] == '[' || text[i] == ']') {
            ++i;
            continue;
        }
        orisona::TokenId id = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), id);
        if (ec != std::errc() || end == text.data() + i)
            throw std::runtime_error("not a token id: '" + std::string(text.substr(i, 12)) + "'");
        ids.push_back(id);
        i = std::size_t(end - text.data());
    }
}

int run(std::span<char*> args)
{
    std::string dir;
    bool skip = false, stream = false;
    std::vector<orisona::TokenId> ids;
    bool haveIds = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--skip-special") {
            skip = true;
        } else if (a == "--stream") {
            stream = true;
        } else if (dir.empty() && !a.starts_with("--")) {
            dir = a;
        } else if (a == "-") {
            parseIds(orisona::cli::readAll("-"), ids);
            haveIds = true;
        } else {
            parseIds(a, ids);
            haveIds = true;
        }
    }
    if (dir.empty() || !haveIds)
        throw std::runtime_error("usage: detokenize <model-dir> [--skip-special] [--stream] (<id>... | -)");
    const auto tokenizer = orisona::Tokenizer::fromFile(orisona::cli::modelFile(dir, "tokenizer.json"));
    if (stream) {
        // One line per id: what the streaming decoder emits for it, as a JSON-style quoted string.
        orisona::StreamDecoder decoder(tokenizer, skip);
        auto show = [](const char* label, const std::string& piece) {
            std::printf("%s\t\"", label);
            for (unsigned char c : piece) {
                if (c == '"' || c == '\\')
                    std::printf("\\%c", c);
                else if (c < 0x20)
                    std::printf("\\u%04x", c);
                else
                    std::putchar(c);
            }
            std::printf("\"\n");
        };
        for (auto id : ids)
            show(std::to_string(id).c_str(), decoder.push(id));
        show("flush", decoder.flush());
        return 0;
    }
    const std::string text = tokenizer.decode(ids, skip);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::printf("\n");
    return 0;
}

const orisona::cli::Registration reg { "detokenize",
    "detokenize <model-dir> [--skip-special] [--stream] (<id>... | -)", &run };

} // namespace
