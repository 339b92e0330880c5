#pragma once
// Sub-commands of orisona-llm register themselves from their own source file:
//   static const orisona::cli::Registration reg{"tokenize", "tokenize <model-dir> (--text T | --file F)", &run};
// main.cpp dispatches on argv[1]; run() receives the arguments after the command name.
#include <span>
#include <string_view>

namespace orisona::cli {

using CommandFn = int (*)(std::span<char*> args);

struct Command {
    std::string_view name;
    std::string_view usage;
    CommandFn run;
};

struct Registration {
    Registration(std::string_view name, std::string_view usage, CommandFn run);
};

std::span<const Command> commands();

} // namespace orisona::cli
