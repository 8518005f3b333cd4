// The `trace` group and its hook tree as git and the assistants run them:
// the built executable with a private home, payloads on standard input,
// the hook log left in the trace directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include "fakecp/fakecp.h"
#include "trace/githooks/hooks.h"
#include "tracecmd/hooks/fixture_test.h"

namespace qb::tracecmd {
namespace {

namespace fs = std::filesystem;

using hooks::testing::ReadText;
using hooks::testing::WriteText;

// Shape of one hook log line: a 12-hour time without seconds, a level and the text, as in "9:05AM
// DBG session-end: ...". It is used with regex_match, so the whole line has to fit and a fragment
// in front of the time fails.
const std::regex kLogLine(R"(^\d{1,2}:\d\d(AM|PM) (DBG|INF|WRN|ERR) .*)");

// Splits at line feeds without making an empty last entry: "a\nb\n" gives "a" and "b", and empty
// text gives no lines. A last piece that lacks its line feed is kept with a marker appended, so
// "a\nb" gives "a" and "b<no line feed>" and a cut-off line shows up in failure messages.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The two words that follow `trace hook` on the command line to reach one leaf.
struct Leaf {
  const char* group;
  const char* event;
};
// The 29 assistant leaves, in the order the tree adds them.
const Leaf kAssistantLeaves[] = {
    {"claude", "session-start"},     {"claude", "user-prompt-submit"},
    {"claude", "session-end"},       {"claude", "pre-tool-use"},
    {"claude", "post-tool-use"},     {"cursor", "session-start"},
    {"cursor", "session-end"},       {"cursor", "after-file-edit"},
    {"cursor", "pre-tool-use"},      {"cursor", "post-tool-use"},
    {"opencode", "session-start"},   {"opencode", "user-prompt-submit"},
    {"opencode", "session-end"},     {"opencode", "pre-tool-use"},
    {"opencode", "post-tool-use"},   {"codex", "session-start"},
    {"codex", "user-prompt-submit"}, {"codex", "pre-tool-use"},
    {"codex", "post-tool-use"},      {"codex", "session-end"},
    {"copilot", "session-start"},    {"copilot", "pre-tool-use"},
    {"copilot", "post-tool-use"},    {"copilot", "session-end"},
    {"pi", "session-start"},         {"pi", "user-prompt-submit"},
    {"pi", "session-end"},           {"pi", "pre-tool-use"},
    {"pi", "post-tool-use"},
};

// Runs the built executable as a child process against a repository that has one commit and a
// trace directory, or from a directory that belongs to no repository. The tests judge it by exit
// status, the two output streams and the files left behind, so nothing of the command runs inside
// the test process.
class TraceCmdE2ETest : public hooks::testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // The location of the build comes from the environment. Without the variable or the executable
    // the setup ends in a fatal failure and googletest skips the test body.
    const char* bin = getenv("QB_BINARY_DIR");
    ASSERT_TRUE(bin);
    exe_ = fs::path(bin) / "quillbeam";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    // A configuration home under the test's root keeps the user's own settings out of the results.
    // Colour is switched off because the tests search for plain text such as "ERR accepts".
    SetEnv("XDG_CONFIG_HOME", (root() / "cfg").string());
    SetEnv("NO_COLOR", "1");
    SetEnv("QUILLBEAM_NO_UPDATE_NOTIFIER", "1");
    SetEnv("DO_NOT_TRACK", "1");
    // Nothing listens there: a hook that tried the control plane would only
    // meet a refusal.
    SetEnv("QUILLBEAM_CONTROL_PLANE_API", "127.0.0.1:1");
    SetEnv("QUILLBEAM_API_INSECURE", "true");
    // A token left in the developer's shell would change what the commands do, so it is dropped
    // here and the tests that need one set their own.
    UnsetEnv("QUILLBEAM_TOKEN");
    outside_ = root() / "outside";
    fs::create_directories(outside_);
    repo_ = InitRepo("repo");
    WriteText(repo_ / "README", "hello\n");
    CommitAll(repo_, "init");
    // The log file lives in this directory. The test that plants a symlink at LogFile() relies on
    // the directory being there already.
    ASSERT_TRUE(StoreOf(repo_).InitTraceDir());
  }

  // Puts the executable in front of the arguments and runs it in `dir`. The default input is an
  // empty string and not an absent one, so a hook that reads its payload meets the end of input at
  // once.
  Ran Quillbeam(const fs::path& dir, std::vector<std::string> args,
                std::optional<std::string> input = std::string()) {
    args.insert(args.begin(), exe_.string());
    return RunIn(dir, args, std::move(input));
  }
  // Adds the group prefix: {"claude", "session-end"} becomes `quillbeam trace hook claude
  // session-end`.
  Ran Hook(const fs::path& dir, std::vector<std::string> args,
           std::optional<std::string> input = std::string()) {
    args.insert(args.begin(), {"trace", "hook"});
    return Quillbeam(dir, std::move(args), std::move(input));
  }
  fs::path LogFile() const { return repo_ / ".git/quillbeam-trace/log.txt"; }

  // The executable under test, a directory without a repository, and the repository the hooks work
  // in. All three are set in SetUp, and LogFile() is derived from the last on each call.
  fs::path exe_, outside_, repo_;
};

TEST_F(TraceCmdE2ETest, HookTreeIsHiddenButRuns) {
  Ran help = Quillbeam(outside_, {"trace", "--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("AI coding session tracing and attestation"), std::string::npos);
  // The user's commands are listed; the hook tree is not (their texts
  // speak of hooks, so the listing's own line is what is looked for).
  for (const char* user : {"\n  init ", "\n  run ", "\n  uninstall "})
    EXPECT_NE(help.out.find(user), std::string::npos) << user << help.out;
  EXPECT_EQ(help.out.find("\n  hook "), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("Internal: handle hook invocations"), std::string::npos) << help.out;
  // Hidden means left out of the listing only: named directly, the group still prints its help.
  Ran hook_help = Quillbeam(outside_, {"trace", "hook", "--help"});
  EXPECT_NE(hook_help.out.find("Internal: handle hook invocations"), std::string::npos);
}

TEST_F(TraceCmdE2ETest, EveryAssistantLeafIsQuietOnEmptyInputOutsideARepository) {
  // The default input of Hook is empty, so each leaf has neither a payload nor a repository to
  // work with and still has to exit 0.
  for (const Leaf& l : kAssistantLeaves) {
    Ran r = Hook(outside_, {l.group, l.event});
    EXPECT_EQ(r.code, 0) << l.group << " " << l.event << ": " << r.err;
    // Of the 29 leaves this is the one that has to answer even without a payload; for the others a
    // single byte on standard output is a failure.
    bool answers = std::string(l.group) == "cursor" && std::string(l.event) == "pre-tool-use";
    // Cursor's pre-tool-use answer makes no decision, so the user's own
    // approval settings apply.
    EXPECT_EQ(r.out, answers ? "{}\n" : "") << l.group << " " << l.event;
    EXPECT_EQ(r.err, "") << l.group << " " << l.event;
  }
  // The hook log and the trace state live under .git, so a hook that created its directories
  // blindly would leave a .git here.
  EXPECT_FALSE(fs::exists(outside_ / ".git"));
}

TEST_F(TraceCmdE2ETest, ArgumentRulesAndUnknownLeaves) {
  // An empty `err` means that the message is not checked. The first three rows come from groups
  // whose leaves refuse arguments and the next three from groups that ignore them. The copilot and
  // cursor groups have no user-prompt-submit leaf, so that name is reported as unknown.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {{"codex", "session-start", "x"}, 1, "unknown command \"x\""},
      {{"copilot", "pre-tool-use", "x"}, 1, "unknown command \"x\""},
      {{"pi", "session-end", "x"}, 1, "unknown command \"x\""},
      {{"claude", "session-start", "x"}, 0, ""},
      {{"cursor", "after-file-edit", "x", "y"}, 0, ""},
      {{"opencode", "session-end", "x"}, 0, ""},
      {{"copilot", "user-prompt-submit"}, 1, "unknown command \"user-prompt-submit\""},
      {{"cursor", "user-prompt-submit"}, 1, "unknown command \"user-prompt-submit\""},
      {{"git", "commit-msg"}, 1, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    Ran r = Hook(outside_, c.args);
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.code, c.code) << what << ": " << r.err;
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    }
  }
}

TEST_F(TraceCmdE2ETest, LogLinesGoToTheFileAndDebugToStderrOnlyWhenAsked) {
  // A payload that is not JSON is a handy trigger: the handler logs one known debug line for it
  // and still succeeds.
  Ran quiet = Hook(repo_, {"claude", "session-end"}, "not json");
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  std::string first = ReadText(LogFile());
  auto lines = SplitLines(first);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLogLine)) << l;
  EXPECT_NE(first.find(" DBG session-end: no valid input"), std::string::npos) << first;

  // The flag adds standard error as a second destination; the file must go on receiving the same
  // events.
  Ran loud = Hook(repo_, {"--debug", "claude", "session-end"}, "not json");
  EXPECT_EQ(loud.code, 0);
  // Standard error carries the same events without the time.
  EXPECT_TRUE(loud.err.starts_with("DBG ")) << loud.err;
  EXPECT_NE(loud.err.find("DBG session-end: no valid input"), std::string::npos) << loud.err;
  std::string second = ReadText(LogFile());
  // Both checks are needed. The log's time has no seconds, so a file that was truncated and
  // rewritten within the same minute could hold identical text: it would pass the prefix check and
  // fail only on the size.
  EXPECT_TRUE(second.starts_with(first)) << "the file was not appended to";
  EXPECT_GT(second.size(), first.size());
}

TEST_F(TraceCmdE2ETest, AFailureBeforeTheLogStartsReachesStderrOnly) {
  // The missing message file is found by the argument check, before the leaf's action has called
  // InitHookLogger. That is why the error can only be on standard error and no log file may exist.
  Ran r = Hook(repo_, {"git", "commit-msg"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ERR accepts 1 arg(s), received 0"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(TraceCmdE2ETest, SessionStartChecksCredentialsOnlyForTheControlPlane) {
  auto fake = fakecp::FakeServer::Start();
  ASSERT_TRUE(fake);
  // Both calls are delayed, so the credential check stalls whichever of them it makes first.
  for (const char* m : {fakecp::kInfoz, fakecp::kContextCurrent})
    (*fake)->SetFault(m, {.delay = std::chrono::seconds(30)});
  // Replaces the address from SetUp, where a connection is refused at once: this test needs a
  // server that accepts the call and then stays silent.
  SetEnv("QUILLBEAM_CONTROL_PLANE_API", (*fake)->Address());
  SetEnv("QUILLBEAM_TOKEN", "tok");
  const std::string payload = R"({"session_id":"s1","hook_event_name":"SessionStart"})";

  // A silent control plane: the check is abandoned after its wait and the
  // reply still goes out.
  WriteText(repo_ / ".quillbeam.yml", "projectName: web\n");
  auto t0 = std::chrono::steady_clock::now();
  Ran silent = Hook(repo_, {"--debug", "claude", "session-start"}, payload);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(silent.code, 0) << silent.err;
  // The bound sits between the hook's own wait and the server's 30 s delay, so a hook that waited
  // for the server's answer would fail it even on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(15));  // the server waits 30 s
  EXPECT_NE(silent.err.find("session-start: the auth check timed out"), std::string::npos)
      << silent.err;
  EXPECT_NE(silent.out.find("systemMessage"), std::string::npos) << silent.out;
  EXPECT_NE(ReadText(LogFile()).find("the auth check timed out"), std::string::npos);

  // Local storage: no check at all.
  WriteText(repo_ / ".quillbeam.yml", "traceStorage: LOCAL\n");
  // The server is still slow and the token still set, so only the storage setting differs from the
  // run above. With --debug on, a check that did run would leave its lines in standard error.
  Ran local = Hook(repo_, {"--debug", "claude", "session-start"}, payload);
  EXPECT_EQ(local.code, 0) << local.err;
  EXPECT_EQ(local.err.find("auth check"), std::string::npos) << local.err;
  EXPECT_EQ(local.err.find("API token provided"), std::string::npos) << local.err;
}

TEST_F(TraceCmdE2ETest, HookLogFileThatIsNotAPlainFile) {
  // With a symlink in the log's place the hook must not write through it: the target keeps its
  // text, the refusal is reported on standard error and the exit status stays 0.
  fs::path target = root() / "elsewhere.txt";
  WriteText(target, "untouched\n");
  fs::create_symlink(target, LogFile());
  Ran linked = Hook(repo_, {"--debug", "claude", "session-end"}, "");
  EXPECT_EQ(linked.code, 0) << linked.err;
  EXPECT_EQ(ReadText(target), "untouched\n");
  EXPECT_NE(linked.err.find("could not open hook log file"), std::string::npos) << linked.err;

  // Removing the path deletes the link and not its target, which frees the name for the second
  // case, a directory in the log's place.
  fs::remove(LogFile());
  fs::create_directory(LogFile());
  Ran folder = Hook(repo_, {"claude", "session-end"}, "");
  EXPECT_EQ(folder.code, 0) << folder.err;
}

TEST_F(TraceCmdE2ETest, NeverAFailureOnBadGround) {
  // A trace directory that is a file.
  fs::path broken = InitRepo("broken");
  WriteText(broken / ".git/quillbeam-trace", "a file\n");
  // 100 << 20 is 104,857,600 bytes. The text is not JSON either, so the case covers size and bad
  // syntax together.
  std::string big(100 << 20, 'x');
  struct Case {
    const char* what;
    fs::path dir;
    std::string input;
  } cases[] = {
      {"file as trace dir", broken, R"({"session_id":"s1","hook_event_name":"x"})"},
      {"garbage", repo_, "\x01\x02{{{ not json"},
      {"100 MB", repo_, big},
      {"session id ../x", repo_, R"({"session_id":"../x","hook_event_name":"x"})"},
      {"10 kB session id", repo_,
       R"({"session_id":")" + std::string(10 << 10, 'a') + R"(","hook_event_name":"x"})"},
  };
  // Five inputs times five events make 25 runs, and each must exit 0: an assistant should not see
  // a failure because of the state of the trace directory or the payload.
  for (const Case& c : cases) {
    for (const char* event :
         {"session-start", "user-prompt-submit", "pre-tool-use", "post-tool-use", "session-end"}) {
      Ran r = Hook(c.dir, {"claude", event}, c.input);
      EXPECT_EQ(r.code, 0) << c.what << " " << event << ": " << r.err;
    }
  }
  // A session id used unchecked as a path component would climb one level: "../x" below
  // .git/quillbeam-trace ends at .git/x. The second check looks for the same escape at the test's
  // root.
  EXPECT_FALSE(fs::exists(repo_ / ".git/x"));
  EXPECT_FALSE(fs::exists(root() / "x"));
}

TEST_F(TraceCmdE2ETest, ParallelHooksAppendWholeLines) {
  // One run gives the number of lines per hook.
  Ran one = Hook(repo_, {"claude", "session-end"}, "not json");
  ASSERT_EQ(one.code, 0);
  // The count is measured and not written down, so a new debug line in the handler does not break
  // the test. The file is then removed so that the parallel part starts from zero lines.
  size_t per_run = SplitLines(ReadText(LogFile())).size();
  ASSERT_GT(per_run, 0u);
  fs::remove(LogFile());

  // 8 workers with 60 runs each start 480 processes; at 2 lines a run the file would have to hold
  // 960.
  constexpr int kProcesses = 8, kRuns = 60;
  std::vector<std::future<int>> workers;
  for (int p = 0; p < kProcesses; ++p)
    workers.push_back(std::async(std::launch::async, [this] {
      // Failures are counted and returned, which leaves the assertions to the test's own thread.
      // The explicit std::launch::async matters as well: a deferred worker would run only inside
      // get(), one after another, and nothing would overlap.
      int failures = 0;
      for (int i = 0; i < kRuns; ++i) {
        base::ProcessOptions po{.argv = {exe_.string(), "trace", "hook", "claude", "session-end"},
                                .stdin_text = std::string("not json"),
                                .cwd = repo_.string()};
        auto r = base::RunProcess(po);
        if (!r || r->exit_code != 0) ++failures;
      }
      return failures;
    }));
  for (auto& w : workers) EXPECT_EQ(w.get(), 0);
  auto lines = SplitLines(ReadText(LogFile()));
  // The exact count shows lost or merged lines, and the pattern below shows lines written into
  // each other. ASSERT stops at the first bad line, where EXPECT could print hundreds.
  EXPECT_EQ(lines.size(), per_run * kProcesses * kRuns);
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, kLogLine)) << l;
}

TEST_F(TraceCmdE2ETest, PostCommitNeedsNoControlPlaneOrPlatform) {
  auto fake = fakecp::FakeServer::Start();
  ASSERT_TRUE(fake);
  // A post-commit hook that asked the control plane would hang on the delay, and one that parsed
  // the platform address would fail on it. The hook has to succeed without using either.
  for (const char* m : {fakecp::kInfoz, fakecp::kContextCurrent})
    (*fake)->SetFault(m, {.delay = std::chrono::seconds(30)});
  SetEnv("QUILLBEAM_CONTROL_PLANE_API", (*fake)->Address());
  SetEnv("QUILLBEAM_TOKEN", "tok");
  SetEnv("QUILLBEAM_PLATFORM_API", "::not a url::");
  WriteText(repo_ / "a.txt", "a\n");
  Git(repo_, {"add", "a.txt"});
  Git(repo_, {"commit", "-q", "-m", "a"});
  std::string sha = Git(repo_, {"rev-parse", "HEAD"});
  // The hook scripts are not installed in this repository, so the commit above ran no hook and the
  // record looked for below comes from this call.
  Ran r = Hook(repo_, {"git", "post-commit"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto records = StoreOf(repo_).LoadAllCommitRecords();
  ASSERT_TRUE(records);
  bool found = false;
  // The store is searched for the new commit's hash; a record of some other commit does not count.
  for (const auto& rec : *records) found = found || rec.sha == sha;
  EXPECT_TRUE(found) << "no commit record for " << sha;
}

// Adds what a pre-push run needs: a token and the line that git writes to the hook's standard
// input.
class PrePushE2ETest : public TraceCmdE2ETest {
 protected:
  void SetUp() override {
    TraceCmdE2ETest::SetUp();
    SetEnv("QUILLBEAM_TOKEN", "tok");
    // git's pre-push format is local ref, local hash, remote ref, remote hash. Forty zeros as the
    // remote hash say that the branch does not exist on the remote yet, so this is a first push of
    // main.
    refs_ = "refs/heads/main " + Git(repo_, {"rev-parse", "HEAD"}) + " refs/heads/main " +
            std::string(40, '0') + "\n";
  }
  Ran PrePush(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"git", "pre-push"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The remote's name and address come last, as git passes them. Without `extra` the leaf
    // receives exactly two arguments, which RunPrePush takes as the sign that git started it.
    args.insert(args.end(), {"origin", "file:///nowhere"});
    return Hook(repo_, args, refs_);
  }
  std::string refs_;
};

TEST_F(PrePushE2ETest, LocalStorageNeedsNoLoginAndNoControlPlane) {
  // No token is set and nothing listens at the control plane's address. Because the settings also
  // require a trace, a failure could not be softened to a warning, so exit 0 means that neither
  // was needed.
  UnsetEnv("QUILLBEAM_TOKEN");
  WriteText(repo_ / ".quillbeam.yml", "traceStorage: LOCAL\ntraceRequired: true\n");
  Ran r = PrePush();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("ERR"), std::string::npos) << r.err;
}

TEST_F(PrePushE2ETest, AFailedPushWarnsUnlessATraceIsRequired) {
  // `err` is looked for in standard error and in the hook log. The last two rows differ only in
  // the key, traceRequired or requireTrace, and expect the same refusal.
  struct Case {
    const char* settings;
    int code;
    const char* err;
  } cases[] = {
      // Nothing to attest: nothing fails.
      {"projectName: web\ntraceRequired: true\n", 0, "INF no new AI coding session evidence"},
      // An unknown storage value fails the hook and meets the same rule.
      {"traceStorage: DISK\n", 0, "WRN AI coding session not uploaded"},
      {"traceStorage: DISK\ntraceRequired: true\n", 1,
       "ERR attestation failed (--require-trace is enabled): unknown traceStorage"},
      {"traceStorage: DISK\nrequireTrace: true\n", 1,
       "ERR attestation failed (--require-trace is enabled): unknown traceStorage"},
  };
  for (const Case& c : cases) {
    WriteText(repo_ / ".quillbeam.yml", c.settings);
    // The log is appended to, so without this a row could find its text in what an earlier row
    // left.
    fs::remove(LogFile());
    Ran r = PrePush();
    EXPECT_EQ(r.code, c.code) << c.settings << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.settings << r.err;
    // The hook log holds the same last word.
    EXPECT_NE(ReadText(LogFile()).find(c.err), std::string::npos) << c.settings;
  }
}

TEST_F(PrePushE2ETest, OtherCommandsKeepTheirErrors) {
  WriteText(repo_ / ".quillbeam.yml", "projectName: web\ntraceRequired: true\n");
  // The rule belongs to pre-push alone. Another hook and an ordinary command that fail in the same
  // repository, with a trace required, must keep their own messages free of its wording.
  Ran r = Hook(repo_, {"git", "commit-msg"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.find("--require-trace"), std::string::npos) << r.err;
  Ran other = Quillbeam(repo_, {"workflow", "list"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err.find("--require-trace"), std::string::npos) << other.err;
  EXPECT_EQ(other.err.find("AI coding session not uploaded"), std::string::npos) << other.err;
}

TEST_F(PrePushE2ETest, GitRefusesThePushOnlyWhenATraceIsRequired) {
  fs::path bare = root() / "remote.git";
  Git(root(), {"init", "-q", "--bare", bare.string()});
  Git(repo_, {"remote", "add", "origin", bare.string()});
  // From here on git itself starts the hook, so the test covers the installed script, the
  // arguments and input git gives it, and git's reaction to the exit status.
  ASSERT_TRUE(trace::hooks::Install(repo_ / ".git", false));
  fs::create_directories(root() / "bin");
  // A link named quillbeam in a directory placed first on PATH makes a script that calls the
  // program by name reach the built executable, even where another one is installed.
  fs::create_symlink(exe_, root() / "bin/quillbeam");
  const char* path = getenv("PATH");
  SetEnv("PATH", (root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

  WriteText(repo_ / ".quillbeam.yml", "traceStorage: DISK\ntraceRequired: true\n");
  Ran refused = RunIn(repo_, {"git", "push", "-q", "origin", "main"});
  EXPECT_NE(refused.code, 0) << refused.err;
  EXPECT_NE(refused.err.find("attestation failed (--require-trace is enabled)"), std::string::npos)
      << refused.err;

  // Only the requirement is dropped: the storage value is still unknown and the attestation still
  // fails, now as a warning that lets the push through.
  WriteText(repo_ / ".quillbeam.yml", "traceStorage: DISK\n");
  Ran pushed = RunIn(repo_, {"git", "push", "-q", "origin", "main"});
  EXPECT_EQ(pushed.code, 0) << pushed.err;
  // Comparing the hashes on both sides proves that the branch arrived, which the exit status alone
  // does not.
  EXPECT_EQ(Git(bare, {"rev-parse", "main"}), Git(repo_, {"rev-parse", "main"}));
}

}  // namespace
}  // namespace qb::tracecmd
