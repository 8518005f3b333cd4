// `trace run` and `trace uninstall` as a person runs them: the built
// executable wrapping a shell, in repositories made with the real git.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "trace/githooks/hooks.h"
#include "trace/state/store.h"
#include "tracecmd/init/setup_fixture_test.h"

namespace qb::tracecmd::run {
namespace {

namespace fs = std::filesystem;
using hooks::testing::ReadText;
using hooks::testing::WriteText;

class TraceRunE2ETest : public testing::SetupFixture {
 protected:
  // The local session store lands separately; until it does, local runs
  // fail at their end with its placeholder and the tests that need it wait.

  // A Claude Code session in the child: its start, a Write and its end, as
  // the assistant's hooks would report them.
  std::string SessionScript(const fs::path& repo, const std::string& then) {
    const std::string q = exe_.string();
    WriteText(root() / "transcript.jsonl",
              R"({"type":"user","sessionId":"s-1","message":{"role":"user","content":"hi"}})"
              "\n");
    std::string start = R"({"session_id":"s-1","hook_event_name":"SessionStart","cwd":")" +
                        repo.string() + R"(","transcript_path":")" +
                        (root() / "transcript.jsonl").string() + "\"}";
    std::string end = R"({"session_id":"s-1","hook_event_name":"SessionEnd","cwd":")" +
                      repo.string() + R"(","transcript_path":")" +
                      (root() / "transcript.jsonl").string() + "\"}";
    return "printf '%s' '" + start + "' | " + q + " trace hook claude session-start >/dev/null; " +
           "printf '%s' '" + end + "' | " + q + " trace hook claude session-end >/dev/null; " +
           then;
  }
};

TEST_F(TraceRunE2ETest, LocalModeStoresTheSessionThenGivesTheChildsStatus) {
  fs::path repo = InitRepo("repo");
  CommitAll(repo, "first");
  auto before = Tree(repo);
  Ran r =
      Quillbeam(repo, {"trace", "run", "--local", "--", "sh", "-c", SessionScript(repo, "exit 3")});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("sh exited with status 3"), std::string::npos) << r.err;
  // The store ran after the child (a session without code changes stores
  // nothing, and says so).
  EXPECT_NE(r.err.find("stored"), std::string::npos) << r.err;
  // Only the stored sessions stay.
  auto after = Tree(repo);
  for (auto it = after.begin(); it != after.end();) {
    if (it->first.rfind(".git/quillbeam-trace", 0) == 0)
      it = after.erase(it);
    else
      ++it;
  }
  EXPECT_EQ(after, before);
}

TEST_F(TraceRunE2ETest, FlagsAndTheChildsArguments) {
  fs::path repo = InitRepo("repo");
  WriteText(root() / "cfg/quillbeam/config.toml", "organization = \"from-settings\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--project", "p", "--workflow", "w", "--", "true"}, "--org is required for trace run"},
      {{"--org", "o", "--workflow", "w", "--", "true"}, "--project is required for trace run"},
      {{"--org", "o", "--project", "p", "--", "true"}, "--workflow is required for trace run"},
      {{"--local", "--version", "1.0", "--", "true"},
       "you cannot use --version with --local: local mode does not connect to a control plane"},
      {{"--local"}, "requires at least 1 arg"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"trace", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Quillbeam(repo, args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(repo / ".git/quillbeam-trace"));

  const std::string typed = "a; touch pwned $(touch pwned2)";
  Ran r = Quillbeam(
      repo, {"trace", "run", "--local", "--", "sh", "-c", "printf '%s' \"$1\"", "sh", typed});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, typed);
  EXPECT_FALSE(fs::exists(repo / "pwned"));
  EXPECT_FALSE(fs::exists(repo / "pwned2"));

  Ran missing = Quillbeam(repo, {"trace", "run", "--local", "--", "qb-no-such-program"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("run qb-no-such-program: "), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/commit-msg"));
}

TEST_F(TraceRunE2ETest, ControlPlaneModeAttestsNothingWhenTheChildFails) {
  fs::path repo = InitRepo("repo");
  Ran r = Quillbeam(repo, {"trace", "run", "--org", "o", "--project", "p", "--workflow", "w", "--",
                           "sh", "-c", "exit 3"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("sh exited with status 3"), std::string::npos) << r.err;
  // The control plane was unreachable: a warning, and the command still ran.
  EXPECT_NE(r.err.find("attestation will fail"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(repo / ".git/quillbeam-trace"));
}

TEST_F(TraceRunE2ETest, OutsideGitNoPerFolderStoreStays) {
  fs::path plain = root() / "plain";
  fs::create_directories(plain);
  Ran r = Quillbeam(plain, {"trace", "run", "--local", "--", "true"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("no git repository found; recording the session without commit "
                       "attribution"),
            std::string::npos)
      << r.err;
  auto store = trace::state::NonGitDir(plain);
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::exists(*store)) << *store;
  EXPECT_FALSE(fs::exists(plain / ".claude"));
}

TEST_F(TraceRunE2ETest, AnInitialisedRepositoryKeepsItsSetUpAlsoAfterSIGTERM) {
  fs::path repo = InitRepo("repo");
  WriteText(repo / ".claude/settings.json", "{\n  \"model\": \"sonnet\"\n}\n");
  ASSERT_EQ(Quillbeam(repo, {"trace", "init", "--local"}).code, 0);
  const std::string settings = ReadText(repo / ".claude/settings.json");
  auto before = Tree(repo);

  Ran ok = Quillbeam(repo, {"trace", "run", "--local", "--", "true"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(Tree(repo), before);

  // SIGTERM to trace run alone reaches the child, and the set-up is still
  // put back before the run exits with 128 + 15.
  auto fut = std::async(std::launch::async, [&] {
    return Quillbeam(
        repo, {"trace", "run", "--local", "--", "sh", "-c", "echo $PPID > ../ppid; sleep 30"});
  });
  fs::path ppid = root() / "ppid";
  auto written = [&] {
    std::string t = ReadText(ppid);
    return t != "<missing>" && !t.empty() && t.back() == '\n';
  };
  for (int i = 0; i < 600 && !written(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(written());
  int parent = std::stoi(ReadText(ppid));
  ASSERT_EQ(kill(parent, SIGTERM), 0);
  Ran term = fut.get();
  EXPECT_EQ(term.code, 143) << term.err;
  EXPECT_NE(term.err.find("sh exited with status 143"), std::string::npos) << term.err;
  EXPECT_EQ(ReadText(repo / ".claude/settings.json"), settings);
  EXPECT_EQ(Tree(repo), before);
}

TEST_F(TraceRunE2ETest, CtrlCOnTheTerminalEndsTheChildAndTheRunCleansUp) {
  fs::path repo = InitRepo("repo");
  Ran r = OnTerminal(repo, {"trace", "run", "--local", "--", "sh", "-c", "touch started; sleep 30"},
                     "\x03", std::chrono::milliseconds(1500));
  EXPECT_EQ(r.code, 130) << r.out;
  EXPECT_TRUE(fs::exists(repo / "started"));
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/commit-msg")) << r.out;
  EXPECT_FALSE(fs::exists(repo / ".claude")) << r.out;
}

TEST_F(TraceRunE2ETest, ASecondRunBesideALiveOneIsRefused) {
  fs::path repo = InitRepo("repo");
  auto first = std::async(std::launch::async, [&] {
    return Quillbeam(repo, {"trace", "run", "--local", "--", "sh", "-c",
                            "touch ../running; while [ ! -e ../stop ]; do sleep 0.05; done"});
  });
  for (int i = 0; i < 600 && !fs::exists(root() / "running"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Ran second = Quillbeam(repo, {"trace", "run", "--local", "--", "true"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("another trace run is active in this repository (process "),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(fs::exists(repo / ".git/hooks/commit-msg"));  // the first run's set-up untouched
  WriteText(root() / "stop", "");
  Ran done = first.get();
  EXPECT_EQ(done.code, 0);
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/commit-msg"));
}

TEST_F(TraceRunE2ETest, SettingsChangedDuringTheRunKeepTheUsersChange) {
  fs::path repo = InitRepo("repo");
  WriteText(repo / ".claude/settings.json", "{\n  \"model\": \"sonnet\"\n}\n");
  Ran r = Quillbeam(repo, {"trace", "run", "--local", "--", "sh", "-c",
                           "sed -i 's/sonnet/opus/' .claude/settings.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("assistant settings changed during the trace run; only the trace hooks were "
                       "removed"),
            std::string::npos)
      << r.err;
  std::string after = ReadText(repo / ".claude/settings.json");
  EXPECT_NE(after.find("opus"), std::string::npos) << after;
  EXPECT_EQ(after.find("quillbeam trace hook"), std::string::npos) << after;
}

}  // namespace
}  // namespace qb::tracecmd::run
