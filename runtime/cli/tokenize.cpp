// orisona-llm tokenize: the ids (and optionally the pieces) of a text.
#include "clifiles.h"
#include "command.h"

#include "orisona/tokenizer.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

// Parses the arguments, loads the tokenizer, encodes, then prints. Errors are thrown, and main
// turns them into a message and status 1.
int run(std::span<char*> args)
{
    std::string dir, text;
    bool haveText = false, special = false, pieces = false, timing = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if ((a == "--text" || a == "--file") && i + 1 < args.size()) {
            // The view a still names the option after ++i moves on to its value. When both options
            // are given, or one is repeated, the last one wins.
            text = a == "--text" ? std::string(args[++i]) : orisona::cli::readAll(args[++i]);
            haveText = true;
        } else if (a == "--special") {
            special = true;
        } else if (a == "--pieces") {
            pieces = true;
        } else if (a == "--time") {
            timing = true;
        } else if (dir.empty() && !a.starts_with("--")) {
            dir = a;
        } else {
            throw std::runtime_error("unexpected argument '" + std::string(a) + "'");
        }
    }
    // Tests haveText rather than text.empty(), so an explicit --text "" or an empty file is still
    // encoded.
    if (dir.empty() || !haveText)
        throw std::runtime_error(
            "usage: tokenize <model-dir> (--text T | --file F|-) [--special] [--pieces]");

    const auto t0 = std::chrono::steady_clock::now();
    // Finding and reading the file both fall between t0 and t1, so they count as load time.
    // Printing comes after t2 and is not measured.
    const auto tokenizer = orisona::Tokenizer::fromFile(orisona::cli::modelFile(dir, "tokenizer.json"));
    const auto t1 = std::chrono::steady_clock::now();
    const auto ids = tokenizer.encode(text, special);
    const auto t2 = std::chrono::steady_clock::now();
    if (pieces) {
        for (auto id : ids)
            std::printf("%d\t%s\n", id, tokenizer.tokenString(id).c_str());
    } else {
        // The space goes before each id but the first: 5, 7, 9 prints as "5 7 9". With no ids this
        // form still prints an empty line, while --pieces prints nothing.
        for (std::size_t i = 0; i < ids.size(); ++i)
            std::printf(i ? " %d" : "%d", ids[i]);
        std::printf("\n");
    }
    if (timing) {
        using ms = std::chrono::duration<double, std::milli>;
        // Goes to stderr so that timings do not mix with the ids on stdout.
        std::fprintf(stderr, "load %.1f ms, encode %.2f ms (%zu bytes, %zu tokens)\n", ms(t1 - t0).count(),
            ms(t2 - t1).count(), text.size(), ids.size());
    }
    return 0;
}

const orisona::cli::Registration reg { "tokenize",
    "tokenize <model-dir> (--text T | --file F|-) [--special] [--pieces] [--time]", &run };

} // namespace
