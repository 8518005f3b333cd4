// `trace run` and `trace uninstall` as a person runs them: the built
// executable wrapping a shell, in repositories made with the real git.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/json.h"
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

// A session that writes a file and commits it inside the run is what the
// store keeps: its statement, and evidence that counts the session's lines.
TEST_F(TraceRunE2ETest, LocalModeStoresASessionThatWroteAFile) {
  fs::path repo = InitRepo("repo");
  CommitAll(repo, "first");
  const std::string q = exe_.string();
  // Where Claude Code keeps the transcript of a session in this folder.
  std::string folder = repo.string();
  for (char& c : folder)
    if (c == '/' || c == '.') c = '-';
  const fs::path transcript = root() / "home/.claude/projects" / folder / "s-1.jsonl";
  fs::create_directories(transcript.parent_path());
  WriteText(
      transcript,
      R"({"type":"user","sessionId":"s-1","timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":"write it"}})"
      "\n");
  auto event = [&](const std::string& name, const std::string& tool) {
    return "'{\"session_id\":\"s-1\",\"hook_event_name\":\"" + name + "\",\"cwd\":\"" +
           repo.string() + "\",\"transcript_path\":\"" + transcript.string() + "\"" + tool + "}'";
  };
  const std::string write =
      ",\"tool_name\":\"Write\",\"tool_use_id\":\"w-1\",\"tool_input\":{"
      "\"file_path\":\"" +
      (repo / "notes.txt").string() + "\",\"content\":\"n1\\nn2\\nn3\\n\"}";
  auto hook = [&](const std::string& leaf, const std::string& payload) {
    return "printf '%s' " + payload + " | " + q + " trace hook claude " + leaf + " >/dev/null; ";
  };
  std::string script = hook("session-start", event("SessionStart", "")) +
                       hook("pre-tool-use", event("PreToolUse", write)) +
                       "printf 'n1\\nn2\\nn3\\n' > notes.txt; " +
                       hook("post-tool-use", event("PostToolUse", write)) +
                       "git add notes.txt && git commit -q -m 'add notes'; " +
                       hook("session-end", event("SessionEnd", ""));
  Ran r = Quillbeam(repo, {"trace", "run", "--local", "--", "sh", "-c", script});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("AI coding session evidence stored at "), std::string::npos) << r.err;

  fs::path dir = StoreOf(repo).LocalSessionsDir() / "s-1";
  ASSERT_TRUE(fs::exists(dir / "statement.json")) << r.err;
  base::Json statement = base::Json::parse(ReadText(dir / "statement.json"));
  EXPECT_EQ(statement["predicate"]["metadata"]["name"], "ai-coding-session");
  std::optional<base::Json> evidence;
  for (const auto& e : fs::directory_iterator(dir / "evidence")) {
    std::string text = ReadText(e.path());
    if (text.find("QUILLBEAM_AI_CODING_SESSION") == std::string::npos &&
        text.find("code_changes") == std::string::npos)
      continue;
    evidence = base::Json::parse(text);
  }
  ASSERT_TRUE(evidence) << r.err;
  const base::Json& files = (*evidence)["data"]["code_changes"]["files"];
  ASSERT_TRUE(files.is_array()) << evidence->dump(2).substr(0, 3000);
  bool found = false;
  for (const auto& f : files) {
    if (f.value("path", "") != "notes.txt") continue;
    found = true;
    EXPECT_EQ(f.value("ai_lines_added", 0), 3) << f.dump();
  }
  EXPECT_TRUE(found) << evidence->dump(2).substr(0, 3000);
  // The run's own set-up is gone again.
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/commit-msg"));
  EXPECT_FALSE(fs::exists(repo / ".claude/settings.json"));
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
        repo, {"trace", "run", "--local", "--", "sh", "-c", "echo $PPID > ../ppid; exec sleep 30"});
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
  // Typed once the child runs: on a loaded machine the set-up can take longer
  // than any fixed wait.
  Ran r = OnTerminal(repo, {"trace", "run", "--local", "--", "sh", "-c", "touch started; sleep 30"},
                     "\x03", std::chrono::milliseconds(0), std::chrono::seconds(60),
                     [&] { return fs::exists(repo / "started"); });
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

TEST_F(TraceRunE2ETest, UnchangedSettingsComeBackByteForByte) {
  // Written as a person would, with an order and spacing a rewrite would
  // not keep; in a repository without `trace init` and outside git.
  const std::string settings = "{ \"model\":\"sonnet\",\n\t\"hooks\": {} }\n";
  fs::path repo = InitRepo("repo");
  fs::path plain = root() / "plain";
  for (const fs::path& dir : {repo, plain}) {
    WriteText(dir / ".claude/settings.json", settings);
    Ran r = Quillbeam(dir, {"trace", "run", "--local", "--", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("settings changed during the trace run"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(dir / ".claude/settings.json"), settings) << dir;
  }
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

// A clone whose assistant folders are committed links leading out of the
// work tree: nothing is written or removed through them, and the refusal
// names the link.
TEST_F(TraceRunE2ETest, CommittedLinksOutOfTheWorkTreeAreNeverWrittenThrough) {
  fs::path repo = InitRepo("repo");
  fs::path victim = root() / "victim";
  WriteText(victim / "claude/settings.json", "{\"theme\": \"dark\"}\n");
  WriteText(victim / "codex/config.toml", "model = 'x'\n");
  WriteText(victim / "plugins/mine.ts", "// the user's plugin\n");
  WriteText(victim / "hooks/quillbeam-trace.json",
            "{\"version\": 1, \"hooks\": {\"sessionStart\": [{\"type\": \"command\", \"bash\": "
            "\"quillbeam trace hook copilot session-start\"}]}}\n");
  fs::create_directories(repo / ".opencode");
  fs::create_directories(repo / ".github");
  fs::create_symlink("../victim/claude", repo / ".claude");
  fs::create_symlink("../victim/codex", repo / ".codex");
  fs::create_symlink("../../victim/plugins", repo / ".opencode/plugins");
  fs::create_symlink("../../victim/hooks", repo / ".github/hooks");
  // A link that stays inside is followed.
  fs::create_directories(repo / "shared/cursor");
  fs::create_symlink("shared/cursor", repo / ".cursor");
  CommitAll(repo, "links");
  auto before = Tree(victim);

  Ran init = Quillbeam(repo, {"trace", "init", "--local", "--claude", "--codex", "--opencode",
                              "--copilot", "--cursor"});
  ASSERT_EQ(init.code, 0) << init.err;
  for (const char* link : {".claude", ".codex", ".opencode/plugins", ".github/hooks"}) {
    EXPECT_NE(init.err.find((repo / link).string() + " is a link that leads out of the work tree"),
              std::string::npos)
        << link << "\n"
        << init.err;
  }
  EXPECT_NE(init.out.find("  harnesses     cursor\n"), std::string::npos) << init.out;
  EXPECT_NE(ReadText(repo / "shared/cursor/hooks.json").find("quillbeam trace hook cursor"),
            std::string::npos);
  EXPECT_EQ(Tree(victim), before);

  Ran run = Quillbeam(repo, {"trace", "run", "--local", "--claude", "--opencode", "--copilot", "--",
                             "sh", "-c", "exit 0"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find((repo / ".claude").string() + " is a link that leads out"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(Tree(victim), before);

  Ran un = Quillbeam(repo, {"trace", "uninstall", "-y"});
  EXPECT_EQ(un.code, 1);
  EXPECT_NE(un.err.find((repo / ".github/hooks").string() + " is a link that leads out"),
            std::string::npos)
      << un.err;
  EXPECT_EQ(Tree(victim), before);
  EXPECT_EQ(ReadText(repo / "shared/cursor/hooks.json").find("quillbeam trace hook"),
            std::string::npos);
}

}  // namespace
}  // namespace qb::tracecmd::run
