// Running a built executable as a person runs it: from the build's folder
// of executables, with a private home folder and a known environment, and
// what it printed and exited with.
//
//   harness::CommandLine cli;                      // quillbeam, a fresh home
//   cli.env.push_back("QUILLBEAM_TOKEN=" + token);
//   harness::Outcome r = cli.Run({"config", "view"});
//   EXPECT_EQ(r.code, 0) << r.err;
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace qb::harness {

// The folder the build writes its executables to: QB_BINARY_DIR, which
// CTest sets for every test, else the build folder the harness was built in.
std::string BinaryDir();

// The executable `name` in that folder.
std::string Executable(std::string_view name = "quillbeam");

// Whether a command's output holds `part`.
inline bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What a run left behind. `code` is 128+signal when the run was killed.
struct Outcome {
  int code = -1;
  std::string out, err;
  bool timed_out = false;
};

struct RunOptions {
  // "NAME=value" entries over the command line's own; a name given again
  // replaces the earlier value.
  std::vector<std::string> env;
  std::optional<std::string> stdin_text;
};

// One executable and the home it runs in. Every run gets HOME (a temporary
// folder removed with this object), XDG_CONFIG_HOME (its "cfg" folder),
// PATH of the system's folders and NO_COLOR, then `env`, then the run's own
// entries; `args` come before the run's own arguments. A run that cannot be
// started or outlives `timeout` fails the test.
class CommandLine {
 public:
  explicit CommandLine(std::string executable = Executable());

  const std::filesystem::path& Home() const { return home_->path(); }
  // Where the executable keeps its settings: HOME/cfg/quillbeam.
  std::filesystem::path SettingsDir() const;
  // `name` below the home folder.
  std::string Path(std::string_view name) const;
  // Writes `content` to `name` below the home folder (folders included)
  // and gives its path; a failure fails the test.
  std::string Write(std::string_view name, std::string_view content) const;
  // The text of `path`; a failure fails the test and gives "".
  std::string Read(const std::filesystem::path& path) const;
  // A fresh, empty home for the runs that follow.
  void NewHome();

  Outcome Run(const std::vector<std::string>& run_args, const RunOptions& opts = {}) const;

  std::string executable;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;  // empty: the test's working folder
  std::chrono::seconds timeout{60};

 private:
  std::unique_ptr<base::TempDir> home_;
};

// Makes `cli` run its executable through qb_throttle, at the idle
// scheduling priority and for 10 ms of every 100 (stopped the rest): for a
// test whose command computes on purpose until a wall-clock deadline, which
// it reaches all the same while keeping a processor busy for a tenth of the
// time. Where qb_throttle is not built the executable runs as before.
void Throttle(CommandLine& cli);

}  // namespace qb::harness
