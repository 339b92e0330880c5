// orisona-llm: a command-line window onto the runtime, for debugging a model folder.
#include "command.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace orisona::cli {
namespace {
// Holds the one list that registrations add to and commands() reads. A function-local static is
// built on first use, so a Registration at namespace scope in another source file can add itself
// during static initialization, whatever order those files are initialized in.
std::vector<Command>& registry()
{
    static std::vector<Command> commands;
    return commands;
}
} // namespace

Registration::Registration(std::string_view name, std::string_view usage, CommandFn run)
{
    registry().push_back({name, usage, run});
}

// Sorts the shared list in place on each call, so the order does not depend on which file
// registered first. The span views the registry's own storage, so a later registration can leave
// it dangling.
std::span<const Command> commands()
{
    auto& all = registry();
    std::sort(all.begin(), all.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
    return all;
}
} // namespace orisona::cli

static void printUsage(std::FILE* out)
{
    std::fprintf(out, "usage: orisona-llm <command> [arguments]\n\ncommands:\n");
    for (const auto& c : orisona::cli::commands())
        std::fprintf(out, "  %.*s\n", int(c.usage.size()), c.usage.data());
}

int main(int argc, char** argv)
{
    // The argc test comes first so that argv[1] is only read when present. A missing command is an
    // error (stderr, status 2), while requested help is a normal result (stdout, status 0).
    if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
        printUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string_view name = argv[1];
    for (const auto& c : orisona::cli::commands()) {
        if (c.name != name)
            continue;
        // Every command answers --help (anywhere among its arguments) with its usage.
        for (int i = 2; i < argc; ++i) {
            // Checked before the command runs, so even an option's value counts: "--text -h"
            // prints the usage.
            const std::string_view a = argv[i];
            if (a == "--help" || a == "-h") {
                std::printf("usage: orisona-llm %.*s\n", int(c.usage.size()), c.usage.data());
                return 0;
            }
        }
        try {
            return c.run(std::span<char*>(argv + 2, argv + argc));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orisona-llm %s: %s\n", argv[1], e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "orisona-llm: unknown command '%s'\n\n", argv[1]);
    printUsage(stderr);
    return 2;
}
