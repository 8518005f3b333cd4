// Pieces shared by the files of this library; not part of its interface.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace cli::internal {

// The `completion` command with its bash, zsh, fish and powershell subcommands.
std::unique_ptr<Command> NewCompletionCommand(const std::string& prog);
// The hidden `__complete` command the completion scripts call back.
std::unique_ptr<Command> NewCompleteCommand();

inline constexpr std::string_view kCompleteCommandName = "__complete";

// Gives `cmd` its `--help`/`-h` flag unless it has one (lazily, so building a
// large tree stays cheap).
Flag& EnsureHelpFlag(Command& cmd);

// Whether a flag word consumes the following word as its value, for the walk
// that finds the command before its flags are parsed.
bool TakesNextWord(const Command& cmd, std::string_view word);

}  // namespace cli::internal
