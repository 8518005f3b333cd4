// The processes above this one, each named by its ID and start time (so a
// reused ID is never taken for the process that had it), read from /proc.
// A shell call's pre-tool-use hook keeps its ancestors; a git hook finds
// whether the assistant that ran the hook is one of its own.
//
//   std::vector<Process> up = Ancestors();           // parent first
//   bool ours = IsAncestor(FirstAlive(recorded), Ancestors());
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qb::tracecmd::hooks {

struct Process {
  int64_t pid = 0;
  uint64_t start = 0;  // clock ticks after boot
  bool operator==(const Process&) const = default;
};

// The start time of process `pid`; none when it is gone or unreadable.
std::optional<uint64_t> ProcessStart(int64_t pid);
// This process's ancestors, parent first, up to (not including) process 1;
// empty where /proc cannot be read.
std::vector<Process> Ancestors();
// The first of `chain` that still runs (same ID, same start).
std::optional<Process> FirstAlive(const std::vector<Process>& chain);
// Whether `p` still runs (same ID, same start).
bool Alive(const Process& p);

// The process that started this one, as the one a hook works for: the
// parent, or, when the parent is a shell that only runs this process (one
// simple command given with -c, which the shell did not replace itself
// with), the shell's parent. None where /proc cannot be read.
std::optional<Process> Starter();
// Whether a command line (NUL-separated arguments, as /proc gives it) is a
// shell's running one simple command given with -c.
bool RunsOneCommand(std::string_view cmdline);

}  // namespace qb::tracecmd::hooks
