#include "harness/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include "base/process.h"

namespace qb::harness {

namespace fs = std::filesystem;

namespace {

// `entry` ("NAME=value") in `env`, in place of an earlier value of NAME.
void SetEntry(std::vector<std::string>& env, const std::string& entry) {
  std::string_view name(entry.data(), std::min(entry.find('='), entry.size()) + 1);
  for (std::string& e : env) {
    if (e.starts_with(name)) {
      e = entry;
      return;
    }
  }
  env.push_back(entry);
}

}  // namespace

std::string BinaryDir() {
  const char* dir = std::getenv("QB_BINARY_DIR");
  return dir ? dir : QB_HARNESS_BINARY_DIR;
}

std::string Executable(std::string_view name) { return BinaryDir() + "/" + std::string(name); }

CommandLine::CommandLine(std::string exe) : executable(std::move(exe)) { NewHome(); }

void CommandLine::NewHome() {
  auto d = base::TempDir::Create("qb-cli-home");
  // Thrown rather than asserted: there is no test to go on with without a
  // home, and GoogleTest reports an exception of the fixture as a failure.
  if (!d) throw std::runtime_error("creating a home folder: " + d.error().Message());
  home_ = std::make_unique<base::TempDir>(std::move(*d));
}

fs::path CommandLine::SettingsDir() const { return Home() / "cfg" / "quillbeam"; }

std::string CommandLine::Path(std::string_view name) const { return (Home() / name).string(); }

std::string CommandLine::Write(std::string_view name, std::string_view content) const {
  fs::path p = Home() / name;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  auto st = base::WriteFileAtomic(p, std::string(content));
  EXPECT_TRUE(st.has_value()) << "writing " << p.string() << ": " << st.error().Message();
  return p.string();
}

std::string CommandLine::Read(const fs::path& path) const {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r.has_value()) << "reading " << path.string() << ": " << r.error().Message();
  return r ? *r : "";
}

Outcome CommandLine::Run(const std::vector<std::string>& run_args, const RunOptions& opts) const {
  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), run_args.begin(), run_args.end());
  std::vector<std::string> all = {"HOME=" + Home().string(),
                                  "XDG_CONFIG_HOME=" + (Home() / "cfg").string(),
                                  "PATH=/usr/bin:/bin", "NO_COLOR=1"};
  // A sanitizer build's settings reach the executable under test too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) all.push_back(std::string(name) + "=" + v);
  }
  for (const auto& e : env) SetEntry(all, e);
  for (const auto& e : opts.env) SetEntry(all, e);
  auto r =
      base::RunProcess({.argv = argv,
                        .stdin_text = opts.stdin_text,
                        .env = all,
                        .cwd = cwd,
                        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout)});
  std::string shown;
  for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
  if (!r) {
    ADD_FAILURE() << "running " << shown << ": " << r.error().Message();
    return {};
  }
  EXPECT_FALSE(r->timed_out) << shown << " ran for longer than " << timeout.count() << " s";
  return {r->exit_code, std::move(r->stdout_text), std::move(r->stderr_text), r->timed_out};
}

void Throttle(CommandLine& cli) {
  std::string throttle = Executable("qb_throttle");
  if (access(throttle.c_str(), X_OK) != 0) return;
  cli.args.insert(cli.args.begin(), {"10", "100", cli.executable});
  cli.executable = throttle;
}

}  // namespace qb::harness
