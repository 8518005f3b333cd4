// Child processes started from an argument vector, never through a shell.
//
//   auto r = TRY(RunProcess({.argv = {"git", "rev-parse", "HEAD"}}));
//   if (r.exit_code == 0) use(r.stdout_text);
//   TRY(SpawnDetached({"quillbeam", "telemetry", "flush"}, payload));
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct ProcessOptions {
  std::vector<std::string> argv;                     // argv[0] is looked up on PATH
  std::optional<std::string> stdin_text;             // fed to the child, then closed
  std::optional<std::vector<std::string>> env;       // "K=V" entries; none: inherit
  std::string cwd;                                   // empty: inherit
  std::optional<std::chrono::milliseconds> timeout;  // killed after this long
  bool capture_stdout = true;                        // false: inherit our stdout
  bool capture_stderr = true;                        // false: inherit our stderr
};

struct ProcessResult {
  int exit_code = 0;  // 128+signal when killed by a signal
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the child to its end. Failing to start it is an error; a non-zero
// exit is not (look at exit_code).
Result<ProcessResult> RunProcess(const ProcessOptions& opts);

// Starts a child in its own session that outlives us; `stdin_text` is
// written to its standard input; its output goes to /dev/null.
Status SpawnDetached(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// Full path of a program found on PATH, or empty.
std::string LookPath(const std::string& name);

}  // namespace base
