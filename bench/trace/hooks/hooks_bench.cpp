// The driver of bench/trace/hooks/hooks.sh: builds a 10,000-file repository
// in the given folder, then times each hook handler in-process beside an
// in-process no-op (p95 of 200 runs after warm-up) and counts the git
// processes each run started (through a git on PATH that counts itself).
//
//   hooks_bench <work-dir> [name-fragment [runs]]
#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/state/store.h"
#include "tracecmd/hooks/commit_hooks.h"
#include "tracecmd/hooks/session.h"
#include "tracecmd/hooks/tool_use.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using Clock = std::chrono::steady_clock;

// The default `runs` of Measure reads this at each call, so main sets it from the third argument
// before the first measure.
int kRuns = 200;
// The file the counting git appends a line to at each start. main sets it before the first Git
// call, and GitCount reads it.
fs::path g_count;
std::string g_only;  // a name fragment: only those measures run

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Finds git through PATH, so its own starts are counted too; Measure takes differences, which
// keeps these out of the figures. `args` holds the subcommand first, which after the insert is
// `args[1]` in the error text.
void Git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto r = base::RunProcess({.argv = args, .cwd = dir.string()});
  if (!r || r->exit_code != 0) Die("git " + args[1] + " failed");
}

// One newline is one start. A file that can't be read, as before the first start, counts as zero.
size_t GitCount() {
  auto text = base::ReadFile(g_count);
  return text ? size_t(std::count(text->begin(), text->end(), '\n')) : 0;
}

struct Stat {
  double p95_ms = 0;
  double p50_ms = 0;  // beside p95: on a busy machine the tail is mostly other work
  double git_per_run = 0;
};

// `setup` runs before each timed call, outside the time and the git count.
Stat Measure(const std::function<void()>& f, int runs = kRuns,
             const std::function<void()>& setup = {}) {
  // Warm-up: five rounds, setup included, that are neither timed nor counted.
  for (int i = 0; i < 5; ++i) {
    if (setup) setup();
    f();
  }
  std::vector<double> ms;
  size_t gits = 0;
  for (int i = 0; i < runs; ++i) {
    if (setup) setup();
    // Read after the setup and before the clock starts, so neither the setup's git processes nor
    // this file read enter the figures.
    size_t before = GitCount();
    auto t = Clock::now();
    f();
    // The clock stops before the counter is read again, which keeps that read out of the time.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    gits += GitCount() - before;
  }
  std::sort(ms.begin(), ms.end());
  // Both are picked by index from the sorted times: 200 runs give ms[190] and ms[100], while 20
  // runs give ms[19], the slowest of them.
  return {ms[size_t(double(ms.size()) * 0.95)], ms[ms.size() / 2], double(gits) / runs};
}

// With no fragment given, `g_only` is empty and is found in every name, so all measures run.
bool Wanted(const std::string& name) { return name.find(g_only) != std::string::npos; }

// The handler's own work is the difference of the two p95 values, not a p95 of differences, so
// noise can push it below zero. The ratio's divisor is held at 1e-6 ms or more, so a no-op that
// measures as zero doesn't divide by zero.
void Report(const std::string& name, const Stat& s, const Stat& noop) {
  double own = s.p95_ms - noop.p95_ms;
  fmt::print(
      "{:<34} p95 {:8.3f} ms (no-op {:6.3f} ms), own work {:8.3f} ms (goal <= 10), ratio "
      "{:7.1f}x, git processes per hook {:.1f}, p50 {:.3f} ms\n",
      name, s.p95_ms, noop.p95_ms, own, s.p95_ms / std::max(noop.p95_ms, 1e-6), s.git_per_run,
      s.p50_ms);
}

// Each payload carries the same session id, so the tool handlers all work on one session. A null
// `input` leaves `tool_input` out altogether.
std::string Payload(const std::string& tool, const base::Json& input, const std::string& tid) {
  base::Json j = {
      {"session_id", "bench"}, {"hook_event_name", "x"}, {"tool_name", tool}, {"tool_use_id", tid}};
  if (!input.is_null()) j["tool_input"] = input;
  return j.dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) Die("usage: hooks_bench <work-dir> [name-fragment [runs]]");
  if (argc > 2) g_only = argv[2];
  if (argc > 3) kRuns = std::atoi(argv[3]);
  // Line buffering lets each row appear as soon as its measure ends, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Made absolute because the working directory moves to the repository later, where a relative
  // path would point elsewhere.
  fs::path work = fs::absolute(argv[1]);
  // A git that counts its own starts, first on PATH.
  auto real = base::RunProcess({.argv = {"sh", "-c", "command -v git"}});
  if (!real || real->exit_code != 0) Die("git is not installed");
  // The path is looked up before PATH changes; looked up afterwards, it would be the counting
  // script, which would then exec itself.
  std::string real_git = real->stdout_text.substr(0, real->stdout_text.find('\n'));
  g_count = work / "git-count";
  Write(work / "bin/git",
        "#!/bin/sh\necho x >> '" + g_count.string() + "'\nexec '" + real_git + "' \"$@\"\n");
  fs::permissions(work / "bin/git", fs::perms::owner_all);
  setenv("PATH", (work.string() + "/bin:" + getenv("PATH")).c_str(), 1);
  // The system's git configuration is ignored and the identity comes from the environment, so the
  // commit below doesn't depend on the machine's setup.
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "b", 1);
  setenv("GIT_AUTHOR_EMAIL", "b@example.com", 1);
  setenv("GIT_COMMITTER_NAME", "b", 1);
  setenv("GIT_COMMITTER_EMAIL", "b@example.com", 1);

  fs::path repo = work / "repo";
  fs::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  // Spreads the files evenly over 100 folders: number 1234 becomes d34/f01234.txt.
  for (int i = 0; i < 10000; ++i)
    Write(repo / fmt::format("d{:02}/f{:05}.txt", i % 100, i), fmt::format("line {}\nmore\n", i));
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "init"});
  // The snapshot caches a file's hash only once its stat data is two seconds
  // old; before that every walk would read all 10,000 files again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  fs::current_path(repo);
  base::Logger log;
  std::ostringstream replies;
  trace::adapters::claudecode::Adapter claude(replies);

  // A handler reads its input to the end, so each call gets a new stream, and the replies are
  // emptied so they don't pile up over the runs. The handler's result is dropped: an error doesn't
  // stop the benchmark.
  auto run = [&](auto handler, const std::string& payload) {
    std::istringstream in(payload);
    replies.str("");
    (void)handler(claude, log, in);
  };
  auto pre = [](trace::agent::Provider& p, const base::Logger& l, std::istream& i) {
    return tracecmd::hooks::HandleAgentPreToolUse(p, l, i);
  };
  auto post = [](trace::agent::Provider& p, const base::Logger& l, std::istream& i) {
    return tracecmd::hooks::HandleAgentPostToolUse(p, l, i);
  };

  // The same stream work as `run` without a handler, so subtracting it leaves the handler's part.
  Stat noop = Measure([&] {
    std::istringstream in("{}");
    replies.str("");
  });
  // The session is tracked once, as its first hook would.
  run(pre, Payload("Read", {{"file_path", (repo / "d00/f00000.txt").string()}}, "r"));

  std::string read = Payload("Read", {{"file_path", (repo / "d00/f00000.txt").string()}}, "r");
  if (Wanted("pre-tool-use, untracked tool"))
    Report("pre-tool-use, untracked tool", Measure([&] { run(pre, read); }), noop);
  if (Wanted("post-tool-use, untracked tool"))
    Report("post-tool-use, untracked tool", Measure([&] { run(post, read); }), noop);

  std::string mb;
  for (int i = 0; mb.size() < (1 << 20); ++i) mb += fmt::format("generated line number {}\n", i);
  fs::path big = repo / "big.txt";
  Write(big, mb);
  std::string write = Payload("Write", {{"file_path", big.string()}, {"content", ""}}, "w");
  int flip = 0;
  if (Wanted("pre-tool-use, 1 MB Write"))
    Report("pre-tool-use, 1 MB Write", Measure([&] { run(pre, write); }), noop);
  if (Wanted("post-tool-use, 1 MB Write"))
    Report("post-tool-use, 1 MB Write",
           Measure([&] { run(post, write); }, kRuns,
                   [&] {
                     // The pre hook sees the file as the previous round left it, and only then is
                     // it changed, so each timed post hook has an edit to find.
                     run(pre, write);
                     // The last line alternates between "tail 0" and "tail 1", so the content
                     // differs from the round before.
                     Write(big, mb + fmt::format("tail {}\n", flip++ % 2));
                   }),
           noop);

  // The command changes no file, so these two measures show the cost of a shell call that leaves
  // the tree as it was.
  std::string shell = Payload("Bash", {{"command", "true"}}, "b");
  if (Wanted("pre-tool-use, shell, 10,000 files"))
    Report("pre-tool-use, shell, 10,000 files", Measure([&] { run(pre, shell); }), noop);
  if (Wanted("post-tool-use, shell, 10,000 files"))
    Report("post-tool-use, shell, 10,000 files",
           Measure([&] { run(post, shell); }, kRuns, [&] { run(pre, shell); }), noop);

  // Stays in place for the measures after this one as well.
  Write(repo / ".quillbeam.yml", "traceStorage: local\n");
  std::string start =
      base::Json({{"session_id", "bench"}, {"hook_event_name", "SessionStart"}}).dump();
  if (Wanted("session-start, local storage"))
    Report("session-start, local storage", Measure([&] {
             std::istringstream in(start);
             replies.str("");
             (void)tracecmd::hooks::HandleAgentSessionStart(claude, nullptr, log, in);
           }),
           noop);

  // Staged but never committed, so each commit-msg run finds the same one file.
  Write(repo / "d00/f00000.txt", "changed\n");
  Git(repo, {"add", "d00/f00000.txt"});
  Write(work / "msg", "subject\n");
  // The setup rewrites the message, so each run starts from the same text whatever the last one
  // left in the file.
  if (Wanted("commit-msg, one staged file"))
    Report("commit-msg, one staged file",
           Measure(
               [&] {
                 (void)tracecmd::hooks::HandleCommitMsgHook(base::Context::Background(),
                                                            work / "msg", log);
               },
               kRuns, [&] { Write(work / "msg", "subject\n"); }),
           noop);

  // The matching of commit-msg over 200 sessions of 10,000 pending files.
  if (!Wanted("commit-msg matching")) return 0;
  std::vector<trace::state::AILineAttribution> ledgers(200);
  std::vector<std::string> staged;
  for (int f = 0; f < 10000; ++f) staged.push_back(fmt::format("d{:02}/f{:05}.txt", f % 100, f));
  // Every session has all 10,000 files pending, two million entries in all, built outside the
  // timing. The times differ by session and file: for file 0, session 0 gets offset 0 and session
  // 1 gets 919, but at file 81 session 1 wraps to 0 while session 0 has 81. So no one session is
  // the newest for all files.
  for (int s = 0; s < 200; ++s) {
    ledgers[size_t(s)].session_id = fmt::format("s{:03}", s);
    for (int f = 0; f < 10000; ++f)
      ledgers[size_t(s)].pending[staged[size_t(f)]] = {
          .at = base::TimePoint(std::chrono::seconds(1700000000 + (s * 7919 + f) % 1000))};
  }
  // Calls the matching directly, without the hook around it, and with 20 runs in place of `kRuns`.
  Stat match = Measure([&] { (void)tracecmd::hooks::MatchSessionsToFiles(ledgers, staged); }, 20);
  fmt::print("{:<34} p95 {:8.3f} ms (goal < 200), ratio to no-op {:.0f}x\n",
             "commit-msg matching, 200 x 10,000", match.p95_ms,
             match.p95_ms / std::max(noop.p95_ms, 1e-6));
  return 0;
}
