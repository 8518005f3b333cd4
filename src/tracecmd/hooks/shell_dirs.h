// The folders a shell command line works in, read without running it: the
// line is split into simple commands, the current folder is followed through
// cd, pushd and parenthesised subshells, and the folders that cd, pushd,
// git -C, git clone and gh repo clone name are collected. What only the
// shell could know (variables, command output) is left out.
//
//   auto dirs = CommandCheckoutDirs("cd ../other && git status", "/work/repo");
//   // {"/work/other"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::tracecmd::hooks {

struct ShellWord {
  std::string text;      // after quote and escape removal
  bool dynamic = false;  // held an unquoted or double-quoted $ or `
  bool operator==(const ShellWord&) const = default;
};

struct ShellCommand {
  std::vector<ShellWord> words;
  char subshell = 0;  // '(' or ')' for a parenthesis marker (no words)
  bool operator==(const ShellCommand&) const = default;
};

std::vector<ShellCommand> SplitShellCommands(std::string_view line);

// The folders named, in the order first named, without repeats; joined with
// the current folder and cleaned, or absolute. They need not exist.
std::vector<std::string> CommandCheckoutDirs(std::string_view line, const std::string& start);

// The folder a clone of `repository` makes by default ("" when none).
std::string RepositoryDirName(std::string_view repository);

}  // namespace qb::tracecmd::hooks
