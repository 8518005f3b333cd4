// Child processes started from an argument vector, never through a shell.
//
//   auto r = TRY(RunProcess({.argv = {"git", "rev-parse", "HEAD"}}));
//   if (r.exit_code == 0) use(r.stdout_text);
//   TRY(SpawnDetached({"quillbeam", "telemetry", "flush"}, payload));
//   auto child = TRY(PipedChild::Start({.argv = {"git", "cat-file", "--batch"}}));
//   TRY(child.Write("HEAD:README\n")); auto header = TRY(child.ReadLine(4096));
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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

// A long-lived child whose standard input and output are pipes of ours, for
// request/answer protocols. Standard error goes to /dev/null unless
// `capture_stderr` is false (then it is ours). `timeout` bounds each read:
// a child that has not answered by then is killed and the read fails, so a
// short or missing answer never hangs the caller. Dropping the object kills
// the child if it still runs and reaps it, so no zombie outlives it.
class PipedChild {
 public:
  static Result<PipedChild> Start(const ProcessOptions& opts);
  PipedChild(PipedChild&& o) noexcept;
  PipedChild& operator=(PipedChild&& o) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();

  Status Write(std::string_view data);
  // Up to and including the next line feed; fails at the end of output
  // before one, or when the line would exceed `max` bytes.
  Result<std::string> ReadLine(size_t max);
  // Exactly `n` bytes; fails at an earlier end of output.
  Result<std::string> ReadExact(size_t n);
  // Closes our end of the child's standard input (most protocols end there).
  void CloseInput();
  // Closes the input, waits for the child and gives its exit code (128+signal).
  Result<int> Wait();

 private:
  PipedChild() = default;
  Status Fill();
  void Reset();
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::optional<std::chrono::milliseconds> timeout_;
  std::string buf_;
  size_t pos_ = 0;
};

// Full path of a program found on PATH, or empty.
std::string LookPath(const std::string& name);

}  // namespace base
