// The hooks as git and the assistants run them: the built `quillbeam` first
// on PATH, the managed hook scripts run by the real git, payloads on
// standard input, parallel hook processes on one trace directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/small_sha256.h"
#include "fakecp/fakecp.h"
#include "trace/githooks/hooks.h"
#include "trace/state/records.h"
#include "tracecmd/hooks/fixture_test.h"

namespace qb::tracecmd::hooks {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::WriteText;

// Gives each test a repository with one commit made before any session started, so that commit has
// no trailer and no record. A test plays the assistant: it starts a session, which installs the
// git hooks, reports tool calls through Hook, commits with the real git, then reads the message
// and the store.
class HooksE2ETest : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    PutDriverFirstOnPath();
    // A failed ASSERT in a called method ends only that method. Without this check the setup would
    // go on with no driver on PATH.
    if (HasFatalFailure()) return;
    // A local port where normally nothing listens: connections are refused at once, and no test
    // reaches a real service. Tests that need answers put a fake server's address here.
    SetEnv("QUILLBEAM_CONTROL_PLANE_API", "127.0.0.1:1");
    SetEnv("QUILLBEAM_API_INSECURE", "true");
    // The command `true` succeeds without touching the message, so `commit -e` and `rebase -i` run
    // through with no terminal.
    SetEnv("GIT_EDITOR", "true");
    SetEnv("QUILLBEAM_NO_UPDATE_NOTIFIER", "1");
    SetEnv("DO_NOT_TRACK", "1");
    repo_ = InitRepo("repo");
    WriteText(repo_ / ".quillbeam.yml", "projectName: web\n");
    // The settings file is ignored by git, so a test may rewrite it without making a change in the
    // work tree, and `git add -A` does not commit it.
    WriteText(repo_ / ".gitignore", ".quillbeam.yml\n");
    WriteText(repo_ / "README", "hello\n");
    CommitAll(repo_, "init");
  }

  // The debug switch matters: several tests look for log lines on standard error. The exit code is
  // left to the caller.
  Ran Hook(const fs::path& dir, std::vector<std::string> args, const std::string& payload) {
    args.insert(args.begin(), {"quillbeam", "--debug", "trace", "hook"});
    return RunIn(dir, args, payload);
  }
  // Empty or null arguments leave their field out instead of sending an empty one. The event name
  // is a filler; the event a test means is the word it passes on the command line.
  static std::string Payload(const std::string& sid, const std::string& tool = "",
                             const base::Json& input = nullptr, const std::string& cwd = "") {
    base::Json j = {{"session_id", sid}, {"hook_event_name", "x"}};
    if (!tool.empty()) j["tool_name"] = tool;
    if (!input.is_null()) j["tool_input"] = input;
    if (!cwd.empty()) j["cwd"] = cwd;
    return j.dump();
  }
  // Plays one whole edit. The pre-tool-use hook has to run before the text is written, as it is
  // the last moment the old content can be seen, and post-tool-use after it. The result is that of
  // the second hook; the first is checked here.
  Ran Write(const std::string& sid, const fs::path& file, const std::string& text,
            const std::string& tool_use = "") {
    base::Json in = {{"file_path", file.string()}, {"content", text}};
    base::Json j = base::Json::parse(Payload(sid, "Write", in));
    if (!tool_use.empty()) j["tool_use_id"] = tool_use;
    Ran pre = Hook(repo_, {"claude", "pre-tool-use"}, j.dump());
    EXPECT_EQ(pre.code, 0) << pre.err;
    WriteText(file, text);
    return Hook(repo_, {"claude", "post-tool-use"}, j.dump());
  }
  std::string Message(const std::string& rev = "HEAD") {
    return Git(repo_, {"log", "-1", "--format=%B", rev});
  }
  // A commit without a record gives "<no record>", while a record that names no session gives an
  // empty list. The tests rely on the difference: a person's commit has the empty list, a merge
  // commit has no record.
  std::vector<std::string> RecordSessions(const std::string& sha) {
    auto records = StoreOf(repo_).LoadAllCommitRecords();
    EXPECT_TRUE(records);
    for (const auto& r : *records)
      if (r.sha == sha) return r.session_ids;
    return {"<no record>"};
  }
  fs::path repo_;
};

// Standard output has to be the JSON reply alone, or the parse fails; the log line is therefore
// expected on standard error.
TEST_F(HooksE2ETest, SessionStartInstallsHooksAndAnswers) {
  Ran r = Hook(repo_, {"claude", "session-start"}, Payload("s1"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(trace::hooks::IsInstalled(repo_ / ".git", false));
  auto reply = base::Json::parse(r.out);
  EXPECT_EQ(reply["systemMessage"],
            "\n\nQuillbeam Trace is recording this session.\nproject: web\n");
  EXPECT_NE(r.err.find("DBG session-start hook invoked session_id=s1"), std::string::npos) << r.err;
}

// Loading the crypto library costs a hook some 4 ms: with a local store
// (no platform to reach) no leaf maps it, also where it records an edit or
// lists a work tree with changed files (hashed with our own SHA-256 where
// the processor has SHA instructions). Only the statically linked build
// loads it on first call; any other maps it at start.
TEST_F(HooksE2ETest, LeavesNeverLoadTheCryptoLibrary) {
#ifndef QB_STATIC_LINKED
  GTEST_SKIP() << "quillbeam is linked with the crypto library's shared object";
#endif
  WriteText(repo_ / ".quillbeam.yml", "traceStorage: LOCAL\n");
  // This start installs the hooks and runs before the loader's log is switched on, so the start
  // that is measured below is a repeated one.
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  // Makes the dynamic loader write each shared object it loads to standard error, also one loaded
  // while the program runs. A library's name in the error text is therefore proof that it was
  // loaded.
  SetEnv("LD_DEBUG", "files");
  auto loaded = [](const Ran& r) { return r.err.find("libcrypto") != std::string::npos; };
  Ran start = Hook(repo_, {"claude", "session-start"}, Payload("s1"));
  EXPECT_FALSE(loaded(start)) << start.err;
  const std::string read = Payload("s1", "Read", {{"file_path", (repo_ / "README").string()}});
  for (const char* leaf : {"pre-tool-use", "post-tool-use"}) {
    Ran r = Hook(repo_, {"claude", leaf}, read);
    EXPECT_FALSE(loaded(r)) << leaf << ": " << r.err;
  }
  Ran edit = Write("s1", repo_ / "new.txt", "one\ntwo\n");
  EXPECT_EQ(edit.code, 0);
  EXPECT_FALSE(loaded(edit)) << edit.err;
  // Without SHA instructions the hashing of changed files is not held to this rule. The test
  // returns rather than skips, since the checks above have already been made.
  if (!base::small_sha256::UsesShaInstructions()) return;
  // Changed outside any tool call, so the two shell leaves below meet a work tree with a modified
  // tracked file that they have to hash.
  WriteText(repo_ / "README", "changed\n");
  const std::string bash = Payload("s1", "Bash", {{"command", "true"}}, repo_.string());
  for (const char* leaf : {"pre-tool-use", "post-tool-use"}) {
    Ran r = Hook(repo_, {"claude", leaf}, bash);
    EXPECT_EQ(r.code, 0) << leaf;
    EXPECT_FALSE(loaded(r)) << leaf << ": " << r.err;
  }
}

TEST_F(HooksE2ETest, ServerThatNeverAnswersCostsAtMostTheWaits) {
  auto fake = fakecp::FakeServer::Start();
  ASSERT_TRUE(fake);
  // Both calls are held back, so the hook cannot get a quick answer from either of them.
  for (const char* m : {fakecp::kInfoz, fakecp::kContextCurrent})
    (*fake)->SetFault(m, {.delay = std::chrono::seconds(30)});
  SetEnv("QUILLBEAM_CONTROL_PLANE_API", (*fake)->Address());
  SetEnv("QUILLBEAM_TOKEN", "tok");
  auto t0 = std::chrono::steady_clock::now();
  Ran r = Hook(repo_, {"claude", "session-start"}, Payload("s1"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.code, 0);
  // Far below the server's 30 s: the hook gave up after its own waits.
  EXPECT_LT(took, std::chrono::seconds(15));
  // Silence is not a refusal. The user is not told that uploading will fail, as in the test of the
  // refused token; the timeout shows in the debug log only.
  EXPECT_EQ(r.out.find("cannot upload"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the auth check timed out"), std::string::npos) << r.err;
}

// The server answers here, and its answer is a refusal, so the banner carries a warning. The check
// ends at "when you push: " and leaves the wording of the reason open. The web address is set with
// a trailing slash and is shown without it.
TEST_F(HooksE2ETest, RefusedTokenReachesTheUser) {
  auto fake = fakecp::FakeServer::Start();
  ASSERT_TRUE(fake);
  (*fake)->SetInfoz("1", "https://app.example.test/");
  (*fake)->SetFault(fakecp::kContextCurrent,
                    {.code = grpc::StatusCode::UNAUTHENTICATED, .message = "token expired"});
  SetEnv("QUILLBEAM_CONTROL_PLANE_API", (*fake)->Address());
  SetEnv("QUILLBEAM_TOKEN", "tok");
  Ran r = Hook(repo_, {"claude", "session-start"}, Payload("s1"));
  auto reply = base::Json::parse(r.out);
  std::string banner = reply["systemMessage"];
  EXPECT_TRUE(
      banner.starts_with("\n\nQuillbeam Trace is recording this session.\nEvidence will "
                         "be sent to https://app.example.test (project: web)\n\nQuillbeam "
                         "Trace cannot upload this session when you push: "))
      << banner;
}

TEST_F(HooksE2ETest, BadInputNeverFails) {
  // 16 MiB and one byte, which is 16777217 bytes. It begins like a JSON object and never closes,
  // so it is both very long and malformed.
  std::string big(16 * 1024 * 1024 + 1, ' ');
  big[0] = '{';
  // The id "../x" would leave its folder if it were used as a file name, and 10000 letters are far
  // more than the 255 bytes Linux file systems commonly allow for one name. With four payloads and
  // four events, sixteen runs have to end with code 0.
  for (const std::string& payload :
       {std::string("garbage"), big, Payload("../x"), Payload(std::string(10000, 'a'))}) {
    for (const char* event : {"session-start", "pre-tool-use", "post-tool-use", "session-end"}) {
      Ran r = Hook(repo_, {"claude", event}, payload);
      EXPECT_EQ(r.code, 0) << event << r.err.substr(0, 300);
    }
  }
  // Nothing lands outside the trace directory.
  EXPECT_FALSE(fs::exists(repo_ / ".git/x.json"));
  // In a folder directly under quillbeam-trace, the name "../x.json" would land here; in
  // quillbeam-trace itself it would land one level higher, at the path checked before.
  EXPECT_FALSE(fs::exists(repo_ / ".git/quillbeam-trace/x.json"));
}

TEST_F(HooksE2ETest, CommitsAreQuietOnTheTerminalAndLoggedInTheTraceLog) {
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  ASSERT_EQ(Write("s1", repo_ / "a.txt", "1\n2\n").code, 0);
  Git(repo_, {"add", "a.txt"});
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "git commit -q" : "git commit");
    // The first round commits the two lines the session wrote. The second adds a third line, as
    // git would otherwise refuse a commit without changes.
    WriteText(repo_ / "a.txt", quiet ? "1\n2\n" : "1\n2\n3\n");
    Git(repo_, {"add", "a.txt"});
    std::vector<std::string> args = {"git", "commit", "-m", "m"};
    if (quiet) args.push_back("-q");
    Ran r = RunIn(repo_, args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Standard error is empty in both rounds, so the hooks print nothing there. Standard output is
    // checked for the quiet commit alone, because git itself prints a summary without -q.
    EXPECT_EQ(r.err, "");
    if (quiet) {
      EXPECT_EQ(r.out, "");
    }
  }
  std::string log = testing::ReadText(StoreOf(repo_).LogFilePath());
  EXPECT_NE(log.find(" INF commit record saved sha="), std::string::npos) << log;
}

// The 32 hook processes update the data of one session at the same time. If one overwrote
// another's entry, the commit of the lost file would have no trailer, so the files are committed
// one by one and each commit is checked.
TEST_F(HooksE2ETest, ParallelEditsAllCommittedWithTheTrailer) {
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  std::vector<std::future<Ran>> runs;
  for (int i = 0; i < 32; ++i) {
    fs::path f = repo_ / fmt::format("f{}.txt", i);
    // The file is written without a pre-tool-use hook, so post-tool-use has to count its line with
    // no snapshot taken before.
    WriteText(f, fmt::format("line {}\n", i));
    base::Json in = {{"file_path", f.string()}};
    base::Json j = base::Json::parse(Payload("s1", "Write", in));
    j["tool_use_id"] = fmt::format("t{}", i);
    // The payload is copied into the task, since the loop's own object is gone before the process
    // has read it.
    runs.push_back(std::async(std::launch::async, [this, j] {
      return Hook(repo_, {"claude", "post-tool-use"}, j.dump());
    }));
  }
  for (auto& r : runs) EXPECT_EQ(r.get().code, 0);
  for (int i = 0; i < 32; ++i) {
    std::string f = fmt::format("f{}.txt", i);
    Git(repo_, {"add", f});
    Git(repo_, {"commit", "-q", "-m", f});
    EXPECT_NE(Message().find("Quillbeam-Trace-Sessions: s1"), std::string::npos) << f;
    EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{"s1"});
  }
}

// No session has started before, so the sixteen processes also install the git hooks at the same
// time. A count below 16 would mean that one record was lost or written over another.
TEST_F(HooksE2ETest, SixteenSessionsAtOnceAndTwoCheckoutsAtOnce) {
  std::vector<std::future<Ran>> runs;
  for (int i = 0; i < 16; ++i)
    runs.push_back(std::async(std::launch::async, [this, i] {
      return Hook(repo_, {"claude", "session-start"}, Payload(fmt::format("s{}", i)));
    }));
  for (auto& r : runs) EXPECT_EQ(r.get().code, 0);
  auto all = StoreOf(repo_).LoadAllSessionRecords();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 16u);

  fs::path o1 = InitRepo("o1"), o2 = InitRepo("o2");
  // Each round has a session of its own, whose list of checkouts begins without either folder.
  // Repeating it gives the two processes more chances to overlap.
  for (int round = 0; round < 3; ++round) {
    std::string sid = fmt::format("c{}", round);
    ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload(sid)).code, 0);
    auto bash = [&](const std::string& cmd, const std::string& tid) {
      base::Json j = base::Json::parse(Payload(sid, "Bash", {{"command", cmd}}, repo_.string()));
      j["tool_use_id"] = tid;
      return std::async(std::launch::async, [this, j] {
        return Hook(repo_, {"claude", "pre-tool-use"}, j.dump());
      });
    };
    // Both processes are started before either is waited for. The relative paths count from the
    // payload's working folder: repo, o1 and o2 lie side by side, so "../o1" is the first
    // checkout.
    auto a = bash("cd ../o1 && true", "a"), b = bash("cd ../o2 && true", "b");
    EXPECT_EQ(a.get().code, 0);
    EXPECT_EQ(b.get().code, 0);
    auto rec = StoreOf(repo_).LoadSessionRecord(sid);
    ASSERT_TRUE(rec && *rec);
    // The expected order is o1, o2 whichever process ends first, so the record may not depend on
    // who came first, and neither may drop the other's entry.
    EXPECT_EQ((*rec)->checkouts, (std::vector<std::string>{o1.string(), o2.string()}));
  }
}

TEST_F(HooksE2ETest, TaggedCommandThatCommitsGetsTheTrailerOnce) {
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  // The doubled backslashes reach printf as \n, so the file has two lines, "a" and "b".
  std::string cmd = "printf 'a\\nb\\n' > t.txt && git add t.txt && git commit -q -m t";
  base::Json j = base::Json::parse(Payload("s1", "Bash", {{"command", cmd}}, repo_.string()));
  j["tool_use_id"] = "t1";
  Ran pre = Hook(repo_, {"claude", "pre-tool-use"}, j.dump());
  ASSERT_EQ(pre.code, 0) << pre.err;
  auto reply = base::Json::parse(pre.out);
  // The hook's reply holds a rewritten command. The test runs that one, as the assistant would,
  // while the post-tool-use payload below still carries the command as first given.
  std::string tagged = reply["hookSpecificOutput"]["updatedInput"]["command"];
  ASSERT_NE(tagged.find("QUILLBEAM_TRACE_SHELL_CALL="), std::string::npos);
  Ran run = RunIn(repo_, {"bash", "-c", tagged});
  ASSERT_EQ(run.code, 0) << run.err;
  Ran post = Hook(repo_, {"claude", "post-tool-use"}, j.dump());
  ASSERT_EQ(post.code, 0);
  EXPECT_NE(Message().find("Quillbeam-Trace-Sessions: s1"), std::string::npos) << Message();
  auto a = StoreOf(repo_).LoadAILineAttribution("s1");
  // Two lines, not four: the command's commit and the post-tool-use hook both come after the file
  // was written, and its lines may be counted once only. A path missing from the map would give 0
  // here.
  EXPECT_EQ(a.written["t.txt"].Len(), 2u) << post.err;
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{"s1"});
}

// A shell call's pre-tool-use payload as each assistant sends it (for
// OpenCode and Pi, as the trace's own plug-in and extension send it).
struct ShellCall {
  // The word after `hook` on the command line. The tests also build a folder name and a session id
  // from it, so it has to be usable in both.
  const char* hook;
  std::function<base::Json(const std::string& sid, const std::string& cmd, const fs::path& cwd)>
      payload;
};
// The order matters: ACommitBesideARunningShellCallIsNotItsOwn takes its entry by index 1. The
// payloads differ in field names, in where the command and the folder stand, and in whether a tool
// use id is given.
const ShellCall kShellCalls[] = {
    {"claude",
     [](const std::string& sid, const std::string& cmd, const fs::path& cwd) {
       return base::Json{{"session_id", sid},
                         {"transcript_path", "/home/u/.claude/projects/-w/" + sid + ".jsonl"},
                         {"cwd", cwd.string()},
                         {"permission_mode", "default"},
                         {"hook_event_name", "PreToolUse"},
                         {"tool_name", "Bash"},
                         {"tool_input", {{"command", cmd}, {"description", "Commit"}}},
                         {"tool_use_id", "toolu_01A"}};
     }},
    {"codex",
     [](const std::string& sid, const std::string& cmd, const fs::path& cwd) {
       return base::Json{{"session_id", sid},
                         {"transcript_path", nullptr},
                         {"cwd", cwd.string()},
                         {"hook_event_name", "PreToolUse"},
                         {"model", "gpt-5-codex"},
                         {"tool_name", "Bash"},
                         {"tool_input", {{"command", cmd}}},
                         {"tool_use_id", "call_7Yx"}};
     }},
    {"copilot",
     [](const std::string& sid, const std::string& cmd, const fs::path& cwd) {
       // The fields are in camel case, and the tool's arguments are JSON text inside a string, so
       // the command is reached by a second parse. There is no tool use id to tie the two hooks of
       // a call together.
       return base::Json{
           {"sessionId", sid},
           {"timestamp", 1767261600000},
           {"cwd", cwd.string()},
           {"toolName", "bash"},
           {"toolArgs", base::Json{{"command", cmd}, {"description", "Commit"}}.dump()}};
     }},
    {"cursor",
     [](const std::string& sid, const std::string& cmd, const fs::path& cwd) {
       // The session goes by the name conversation_id, and the folder stands in workspace_roots
       // and in the tool's input instead of at the top level.
       return base::Json{{"conversation_id", sid},
                         {"generation_id", "8c1e"},
                         {"model", "claude-4.5-sonnet"},
                         {"hook_event_name", "preToolUse"},
                         {"cursor_version", "2.0.77"},
                         {"workspace_roots", {cwd.string()}},
                         {"tool_name", "Shell"},
                         {"tool_input", {{"command", cmd}, {"cwd", cwd.string()}}},
                         {"tool_use_id", "tool_3f2"}};
     }},
    {"opencode",
     [](const std::string& sid, const std::string& cmd, const fs::path&) {
       // No folder is sent, so the parameter has no name and the hook has to go by the folder it
       // runs in. The command stands at the top level, without a tool_input around it.
       return base::Json{{"session_id", sid},
                         {"hook_event_name", "tool.execute.before"},
                         {"tool_name", "bash"},
                         {"tool_use_id", "call_01"},
                         {"command", cmd}};
     }},
    {"pi",
     [](const std::string& sid, const std::string& cmd, const fs::path& cwd) {
       return base::Json{
           {"session_id", sid},   {"cwd", cwd.string()},      {"hook_event_name", "tool_call"},
           {"tool_name", "bash"}, {"tool_use_id", "toolu_9"}, {"command", cmd}};
     }},
};

// A commit made by the assistant's shell tool, the command untagged: the
// shell stands for the assistant, running the hooks and the command as its
// children.
TEST_F(HooksE2ETest, ShellCommitsCarryTheirSessionForEveryAssistant) {
  for (const ShellCall& a : kShellCalls) {
    SCOPED_TRACE(a.hook);
    // Each assistant has a repository of its own, so hooks, records and ledgers of an earlier
    // round cannot answer for this one.
    fs::path repo = InitRepo(std::string("r-") + a.hook);
    WriteText(repo / ".quillbeam.yml", "projectName: web\n");
    WriteText(repo / ".gitignore", ".quillbeam.yml\n");
    WriteText(repo / "README", "hello\n");
    CommitAll(repo, "init");
    const std::string sid = std::string("ses-") + a.hook;
    const std::string cmd = "printf 'a\\nb\\n' > t.txt && git add t.txt && git commit -q -m t";
    const std::string payload = a.payload(sid, cmd, repo).dump();
    // The payload goes into a file because the shell below feeds it to two hook runs. It lies
    // outside the repository, so it is not seen as a change.
    WriteText(root() / "payload.json", payload);
    // The shell call's payload serves for the start of the session as well; the event is the one
    // named on the command line.
    ASSERT_EQ(Hook(repo, {a.hook, "session-start"}, payload).code, 0);
    std::string hooks = "quillbeam --debug trace hook " + std::string(a.hook);
    std::string p = (root() / "payload.json").string();
    // One shell runs the first hook, the command and the second hook, joined by &&, so a failure
    // in any of them ends the chain and shows in the exit code.
    Ran run = RunIn(repo, {"sh", "-c",
                           hooks + " pre-tool-use < " + p + " && " + cmd + " && " + hooks +
                               " post-tool-use < " + p});
    ASSERT_EQ(run.code, 0) << run.err;
    // The whole message is compared, so a second copy of the trailer would fail as well as a
    // missing one.
    EXPECT_EQ(Git(repo, {"log", "-1", "--format=%B"}), "t\n\nQuillbeam-Trace-Sessions: " + sid)
        << run.err;
    auto records = StoreOf(repo).LoadAllCommitRecords();
    ASSERT_TRUE(records);
    std::string head = Git(repo, {"rev-parse", "HEAD"});
    // The same search as RecordSessions, which reads the fixture's own repository and so cannot be
    // used for this one.
    std::vector<std::string> named = {"<no record>"};
    for (const auto& r : *records)
      if (r.sha == head) named = r.session_ids;
    EXPECT_EQ(named, std::vector<std::string>{sid});
    // Written once, and settled by the commit.
    auto ledger = StoreOf(repo).LoadAILineAttribution(sid);
    EXPECT_EQ(ledger.written["t.txt"].Len(), 2u) << run.err;
    EXPECT_FALSE(ledger.pending.contains("t.txt")) << run.err;
  }
}

// While an assistant's shell call runs, a commit made elsewhere (here by
// the test, which is no child of the assistant) is no part of it.
TEST_F(HooksE2ETest, ACommitBesideARunningShellCallIsNotItsOwn) {
  const ShellCall& codex = kShellCalls[1];
  const std::string payload = codex.payload("x1", "sleep 1", repo_).dump();
  WriteText(root() / "payload.json", payload);
  ASSERT_EQ(Hook(repo_, {"codex", "session-start"}, payload).code, 0);
  // Two files keep the order. "ready" appears once pre-tool-use has returned, and the shell waits
  // until "done" exists before it runs post-tool-use, so the commit below falls between the two
  // hooks.
  const fs::path ready = root() / "ready", done = root() / "done";
  auto assistant = std::async(std::launch::async, [&] {
    return RunIn(
        repo_, {"sh", "-c",
                "quillbeam trace hook codex pre-tool-use < " + (root() / "payload.json").string() +
                    " && touch " + ready.string() + " && while [ ! -e " + done.string() +
                    " ]; do sleep 0.05; done && quillbeam trace hook codex post-tool-use "
                    "< " +
                    (root() / "payload.json").string()});
  });
  // Waits 400 times 25 ms at most, which is ten seconds.
  for (int i = 0; i < 400 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(ready));
  WriteText(repo_ / "human.txt", "mine\n");
  Git(repo_, {"add", "human.txt"});
  Git(repo_, {"commit", "-q", "-m", "human"});
  // Has to come before the wait for the assistant, whose shell loops until this file exists.
  WriteText(done, "");
  Ran ran = assistant.get();
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(Message(), "human");
  // An empty list means that the commit has a record which names no session. A missing record
  // would give "<no record>" and fail.
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{});
}

TEST_F(HooksE2ETest, CommitMessageCases) {
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  ASSERT_EQ(Write("s1", repo_ / "a.txt", "a\n").code, 0);
  // commit -v -e: git cuts at the scissors line, the trailer stays above it.
  Git(repo_, {"add", "a.txt"});
  // The editor is the command `true`, so the message stays as git prepared it, with the diff that
  // -v adds at its end.
  Git(repo_, {"commit", "-q", "-v", "-e", "-m", "with verbose"});
  EXPECT_EQ(Message(), "with verbose\n\nQuillbeam-Trace-Sessions: s1");
  // A second commit at once, of a file no session has pending, gets none.
  WriteText(repo_ / "human.txt", "h\n");
  Git(repo_, {"add", "human.txt"});
  Git(repo_, {"commit", "-q", "-m", "human"});
  EXPECT_EQ(Message(), "human");
  // An amend dated two seconds back keeps HEAD's sessions.
  Git(repo_, {"reset", "-q", "--hard", "HEAD~1"});
  // Git keeps times in whole seconds. After 2.1 seconds the clock's second is at least two beyond
  // that of HEAD, wherever within its second the commit was made.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Git(repo_, {"commit", "-q", "--amend", "-m", "reworded"});
  EXPECT_EQ(Message(), "reworded\n\nQuillbeam-Trace-Sessions: s1");
  std::string sha = Git(repo_, {"rev-parse", "HEAD"});
  EXPECT_EQ(RecordSessions(sha), std::vector<std::string>{"s1"});
  // A quick amend keeps them through post-rewrite.
  Git(repo_, {"commit", "-q", "--amend", "-m", "again"});
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{"s1"});
  // An amend right after the commit keeps the trailer in the message too.
  ASSERT_EQ(Write("s1", repo_ / "b.txt", "b\n").code, 0);
  Git(repo_, {"add", "b.txt"});
  Git(repo_, {"commit", "-q", "-m", "b"});
  Git(repo_, {"commit", "-q", "--amend", "-m", "b reworded"});
  EXPECT_EQ(Message(), "b reworded\n\nQuillbeam-Trace-Sessions: s1");
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{"s1"});
  // A new commit of HEAD's second is no amend: it takes nothing of HEAD's.
  WriteText(repo_ / "human2.txt", "h\n");
  Git(repo_, {"add", "human2.txt"});
  // Gives the new commit HEAD's author time as raw seconds with a zone, so the case of equal times
  // does not depend on how fast the test runs.
  SetEnv("GIT_AUTHOR_DATE", Git(repo_, {"log", "-1", "--format=@%at +0000"}));
  Git(repo_, {"commit", "-q", "-m", "human at once"});
  UnsetEnv("GIT_AUTHOR_DATE");
  EXPECT_EQ(Message(), "human at once");
  // A reword in `rebase -i` keeps the AI commit's sessions.
  SetEnv("GIT_SEQUENCE_EDITOR", "sed -i -e '1s/^pick/reword/'");
  SetEnv("GIT_EDITOR", "sed -i -e '1s/^b reworded/b once more/'");
  Git(repo_, {"rebase", "-q", "-i", "HEAD~2"});
  UnsetEnv("GIT_SEQUENCE_EDITOR");
  UnsetEnv("GIT_EDITOR");
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%B", "HEAD~1"}),
            "b once more\n\nQuillbeam-Trace-Sessions: s1");
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD~1"})), std::vector<std::string>{"s1"});
  // The person's commit was replayed on top of the reworded one and still has no trailer.
  EXPECT_EQ(Message(), "human at once");
}

// A notebook cell the assistant adds is the session's: the notebook's lines
// as written count, and the commit names the session.
TEST_F(HooksE2ETest, NotebookCellsAreTheSessions) {
  const std::string before =
      "{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",\n   \"source\": [\"x = 1\"]\n  "
      "}\n ],\n \"nbformat\": 4\n}\n";
  // The text grows from 9 lines to 13. The new cell goes in after the old one, so the text differs
  // by four inserted lines and no removed ones.
  const std::string after =
      "{\n \"cells\": [\n  {\n   \"cell_type\": \"code\",\n   \"source\": [\"x = 1\"]\n  "
      "},\n  {\n   \"cell_type\": \"code\",\n   \"source\": [\"y = x + 1\"]\n  }\n ],\n "
      "\"nbformat\": 4\n}\n";
  WriteText(repo_ / "nb.ipynb", before);
  CommitAll(repo_, "notebook");
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  const fs::path nb = repo_ / "nb.ipynb";
  // The path comes under notebook_path, and the payload holds the new cell's source only. The
  // lines as they stand in the file can therefore be known only by reading the notebook after the
  // edit.
  std::string payload = Payload("s1", "NotebookEdit",
                                {{"notebook_path", nb.string()},
                                 {"new_source", "y = x + 1"},
                                 {"cell_type", "code"},
                                 {"edit_mode", "insert"}});
  ASSERT_EQ(Hook(repo_, {"claude", "pre-tool-use"}, payload).code, 0);
  // Written between the two hooks, so the first sees the notebook with one cell and the second
  // with two.
  WriteText(nb, after);
  Ran post = Hook(repo_, {"claude", "post-tool-use"}, payload);
  ASSERT_EQ(post.code, 0) << post.err;
  auto a = StoreOf(repo_).LoadAILineAttribution("s1");
  ASSERT_TRUE(a.open.contains("nb.ipynb"));
  // The lines of the file as written: "  }," and "  {" open the new cell,
  // whose two lines of its own follow; the old cell's closing "  }" now
  // closes the new one.
  EXPECT_EQ(a.open["nb.ipynb"].added.Len(), 4u);
  // Nothing may count as removed, although the closing line of the old cell now has a comma: the
  // line without the comma still exists, as the end of the new cell.
  EXPECT_TRUE(a.open["nb.ipynb"].removed.Empty());
  Git(repo_, {"add", "nb.ipynb"});
  Git(repo_, {"commit", "-q", "-m", "add a cell"});
  EXPECT_EQ(Message(), "add a cell\n\nQuillbeam-Trace-Sessions: s1");
}

// A sign-off and a co-author stay trailers git reads, beside the session's.
TEST_F(HooksE2ETest, TrailerJoinsTheMessagesTrailerBlock) {
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // The trailers as git lists them, in order, with the session's last. Sign-offs and co-authors
    // have to survive beside it.
    std::string want;
  } const kCases[] = {
      {"sign-off and a co-author",
       {"-s", "-m", "add a", "-m", "Co-Authored-By: Claude <noreply@example.com>"},
       "Co-Authored-By: Claude <noreply@example.com>\nSigned-off-by: C O Mitter "
       "<committer@example.com>\nQuillbeam-Trace-Sessions: s1\n"},
      {"edited in the editor, with a sign-off",
       {"-s", "-e", "-v", "-m", "add b"},
       "Signed-off-by: C O Mitter <committer@example.com>\nQuillbeam-Trace-Sessions: s1\n"},
      {"no trailer of its own", {"-m", "add c", "-m", "body"}, "Quillbeam-Trace-Sessions: s1\n"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new file, so its commit has lines of the session that no earlier commit has
    // settled.
    fs::path file = repo_ / fmt::format("f{}.txt", n++);
    ASSERT_EQ(Write("s1", file, "x\n").code, 0);
    Git(repo_, {"add", file.filename().string()});
    std::vector<std::string> args = {"commit", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Git(repo_, args);
    // Git reads trailers from the last paragraph of a message. If the session's line stood after a
    // blank line of its own, the sign-off above it would no longer be listed, and this comparison
    // would fail.
    std::string parsed = Git(repo_, {"log", "-1", "--format=%(trailers:only,unfold)"});
    EXPECT_EQ(parsed + "\n", c.want) << Message();
    // The same answer is asked of git's own parser for a message on standard input. Git() cuts the
    // last line end, which is added back for the comparison.
    EXPECT_EQ(Git(repo_, {"interpret-trailers", "--parse"}, Message()) + "\n", c.want);
    EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{"s1"});
  }
}

TEST_F(HooksE2ETest, RewrittenHistoryKeepsItsSessions) {
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  Git(repo_, {"checkout", "-q", "-b", "feature"});
  ASSERT_EQ(Write("s1", repo_ / "f1.txt", "one\n").code, 0);
  CommitAll(repo_, "f1");
  // Session s2 had no session-start; its edit hooks are the first that name it, and they have to
  // be enough for the commit to carry it.
  ASSERT_EQ(Write("s2", repo_ / "f2.txt", "two\n").code, 0);
  CommitAll(repo_, "f2");
  Git(repo_, {"checkout", "-q", "main"});
  // Main has to move, or the rebase would find nothing to do. Now both feature commits are made
  // anew with other hashes, and their records have to follow them.
  WriteText(repo_ / "base.txt", "moved\n");
  CommitAll(repo_, "base moves");
  Git(repo_, {"checkout", "-q", "feature"});
  Git(repo_, {"rebase", "-q", "main"});
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD~1"})), std::vector<std::string>{"s1"});
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{"s2"});

  // Squash the two AI commits into one.
  SetEnv("GIT_SEQUENCE_EDITOR", "sed -i -e '2s/^pick/squash/'");
  Git(repo_, {"rebase", "-q", "-i", "main"});
  UnsetEnv("GIT_SEQUENCE_EDITOR");
  EXPECT_EQ(Git(repo_, {"rev-list", "--count", "main..HEAD"}), "1");
  // The one commit left carries the union of both lists.
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})),
            (std::vector<std::string>{"s1", "s2"}));

  // A cherry-pick onto main.
  std::string squashed = Git(repo_, {"rev-parse", "HEAD"});
  Git(repo_, {"checkout", "-q", "main"});
  // The copy gets a hash of its own on main, so its sessions have to be recorded anew under it.
  Git(repo_, {"cherry-pick", squashed});
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})),
            (std::vector<std::string>{"s1", "s2"}));

  // A merge commit has no record.
  Git(repo_, {"checkout", "-q", "-b", "side", "HEAD~1"});
  WriteText(repo_ / "side.txt", "s\n");
  CommitAll(repo_, "side");
  Git(repo_, {"checkout", "-q", "main"});
  Git(repo_, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})),
            std::vector<std::string>{"<no record>"});
}

// `git merge --squash` then `git commit`: the merged commits' trailers are
// quoted indented, and their lines were settled on the branch; the squash
// commit names the sessions whose lines it holds. The built-in reader
// (no git on the search path) answers the same.
TEST_F(HooksE2ETest, SquashMergeNamesTheSessionsOfItsLines) {
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  Git(repo_, {"checkout", "-q", "-b", "feature"});
  ASSERT_EQ(Write("s1", repo_ / "f.txt", "f1\nf2\n").code, 0);
  CommitAll(repo_, "f");
  ASSERT_EQ(Write("s2", repo_ / "gone.txt", "g1\n").code, 0);
  CommitAll(repo_, "g");
  // The branch now adds three files in total: f.txt with two lines of s1, gone.txt with no line at
  // all, and h.txt with a person's line. The squash thus holds nothing of s2, although its commit
  // is part of the branch.
  WriteText(repo_ / "gone.txt", "");
  WriteText(repo_ / "h.txt", "h\n");
  CommitAll(repo_, "a person's commit");
  Git(repo_, {"checkout", "-q", "main"});
  Git(repo_, {"merge", "-q", "--squash", "feature"});
  // Makes sure that the case is the intended one: the prepared message quotes the trailer with an
  // indent, so the name of the session is in the text without being a trailer git reads.
  ASSERT_NE(ReadText(repo_ / ".git/SQUASH_MSG").find("    Quillbeam-Trace-Sessions: s1"),
            std::string::npos);

  {
    // The hook runs on a copy of the message. The one git prepared stays untouched for the real
    // commit below, which has to reach the same result with git on the path.
    fs::path msg = root() / "msg";
    WriteText(msg, ReadText(repo_ / ".git/SQUASH_MSG"));
    std::string path = getenv("PATH");
    // This folder holds the driver alone, so the hook finds no git. The full path has to be back
    // before the next git command.
    SetEnv("PATH", (root() / "bin").string());
    Ran r = Hook(repo_, {"git", "commit-msg", msg.string()}, "");
    SetEnv("PATH", path);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string text = ReadText(msg);
    // s2's only line is gone from the squash: it is not named.
    EXPECT_TRUE(text.ends_with("\n\nQuillbeam-Trace-Sessions: s1\n")) << text << r.err;
  }
  // Without -m, git takes the message the squash prepared, and the editor accepts it as it is.
  Git(repo_, {"commit", "-q"});
  std::string message = Message();
  EXPECT_TRUE(message.ends_with("\n\nQuillbeam-Trace-Sessions: s1")) << message;
  EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{"s1"});
}

// A file the session wrote, moved before its first commit: matched through
// git's rename detection or the ledger's fingerprints of the new path, with
// the git executable and with the built-in reader.
TEST_F(HooksE2ETest, FileMovedBeforeItsCommitKeepsItsSession) {
  // Committed before the session starts, so in the case that renames it only the two lines added
  // later, "ai 1" and "ai 2", are the session's.
  WriteText(repo_ / "c.txt", "c1\nc2\n");
  CommitAll(repo_, "a person's file");
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, Payload("s1")).code, 0);
  struct Case {
    const char* name;
    std::string from, to;
    std::string move;  // shell command
    bool builtin = false;
  } const kCases[] = {
      {"git mv of a new file", "a.py", "src/app.py",
       "mkdir -p src && git add a.py && git mv a.py src/app.py"},
      {"mv and git add -A", "b.py", "lib/b2.py", "mkdir -p lib && mv b.py lib/b2.py && git add -A"},
      {"a renamed committed file", "c.txt", "d.txt", "git mv c.txt d.txt && git add -A"},
      {"copied, the first kept", "e.py", "f.py", "cp e.py f.py && git add -A"},
      {"built-in reader", "g.py", "h.py", "mv g.py h.py && git add -A", true},
  };
  for (const Case& c : kCases) {
    // The function's name is a row of x as long as the character code of the case name's first
    // letter: "g" gives 103 of them, "m" gives 109. Together with the path in the last line this
    // makes each text differ, so a match cannot come from an earlier case's file.
    std::string text = c.from == "c.txt" ? "c1\nc2\nai 1\nai 2\n"
                                         : "def " + std::string(c.name[0], 'x') +
                                               "():\n    return 1\n\n# " + c.from + "\n";
    ASSERT_EQ(Write("s1", repo_ / c.from, text).code, 0) << c.name;
    // The move comes after both edit hooks and before the commit, so no hook is told of the new
    // path.
    ASSERT_EQ(RunIn(repo_, {"sh", "-c", c.move}).code, 0) << c.name;
    std::string message = std::string("move ") + c.name;
    if (c.builtin) {
      fs::path msg = root() / "msg";
      WriteText(msg, message + "\n");
      std::string path = getenv("PATH");
      SetEnv("PATH", (root() / "bin").string());
      Ran r = Hook(repo_, {"git", "commit-msg", msg.string()}, "");
      SetEnv("PATH", path);
      EXPECT_EQ(ReadText(msg), message + "\n\nQuillbeam-Trace-Sessions: s1\n") << c.name << r.err;
      // The message already has its trailer from the run without git. --no-verify keeps git from
      // running commit-msg again, which would hide a wrong answer of the built-in reader.
      Git(repo_, {"commit", "-q", "--no-verify", "-F", msg.string()});
      // post-commit as git would run it, without git on the search path.
      SetEnv("PATH", (root() / "bin").string());
      Hook(repo_, {"git", "post-commit"}, "");
      SetEnv("PATH", path);
    } else {
      Git(repo_, {"commit", "-q", "-m", message});
    }
    EXPECT_EQ(Message(), message + "\n\nQuillbeam-Trace-Sessions: s1") << c.name;
    EXPECT_EQ(RecordSessions(Git(repo_, {"rev-parse", "HEAD"})), std::vector<std::string>{"s1"})
        << c.name;
    auto a = StoreOf(repo_).LoadAILineAttribution("s1");
    // Two is the smallest number in the table: the renamed committed file has four lines, of which
    // the session wrote two.
    EXPECT_GE(a.written[c.to].Len(), 2u) << c.name;
    EXPECT_FALSE(a.pending.count(c.to)) << c.name;  // settled by the commit
    // A copy leaves its first file in place, so nothing is claimed about that path here. In the
    // other cases the old path is gone and may not wait for a commit any more.
    if (c.from != "e.py") {
      EXPECT_FALSE(a.pending.count(c.from)) << c.name;
    }
  }
  // A person's new file that holds none of the session's lines is not the
  // session's.
  WriteText(repo_ / "mine.txt", "my own\nlines\n");
  CommitAll(repo_, "mine");
  EXPECT_EQ(Message(), "mine");
}

TEST_F(HooksE2ETest, TranscriptCopiedAtStartAndEnd) {
  // Lies under the HOME the fixture set, so no real transcript of the machine's user is touched.
  fs::path projects = root() / "home/.claude/projects/-repo";
  fs::path transcript = projects / "s1.jsonl";
  WriteText(transcript,
            "{\"type\":\"user\",\"sessionId\":\"s1\",\"message\":{\"role\":\"user\","
            "\"content\":\"hi\"}}\n");
  base::Json j = base::Json::parse(Payload("s1", "", nullptr, repo_.string()));
  j["transcript_path"] = transcript.string();
  ASSERT_EQ(Hook(repo_, {"claude", "session-start"}, j.dump()).code, 0);
  trace::state::Store store = StoreOf(repo_);
  // Asks the store for the path instead of spelling it out, so the test does not depend on how ids
  // become file names.
  fs::path copy = trace::state::RawSessionPath(store.RawSessionDir(), "s1");
  EXPECT_EQ(ReadText(copy), ReadText(transcript));
  auto rec = store.LoadSessionRecord("s1");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->transcript_path, transcript.string());
  EXPECT_EQ((*rec)->provider, "claude-code");
  // Session end copies the final transcript and leaves the record inactive.
  WriteText(transcript, ReadText(transcript) + "{\"type\":\"assistant\"}\n");
  ASSERT_EQ(Hook(repo_, {"claude", "session-end"}, j.dump()).code, 0);
  EXPECT_EQ(ReadText(copy), ReadText(transcript));
  EXPECT_FALSE((*store.LoadSessionRecord("s1"))->active);
}

// Covers a branch without commits, a file name with a space and a line break, a detached HEAD and
// a clone with cut history. Exit codes have to stay 0 throughout, and the commits of sessions
// still get their trailer.
TEST_F(HooksE2ETest, OddRepositoriesNeverFail) {
  // An unborn branch: the first commit of the repository.
  fs::path fresh = InitRepo("fresh");
  WriteText(fresh / ".quillbeam.yml", "projectName: web\n");
  ASSERT_EQ(Hook(fresh, {"claude", "session-start"}, Payload("s1")).code, 0);
  // HEAD names no commit yet, so the two shell leaves have no earlier tree to compare the work
  // tree with.
  base::Json bash = base::Json::parse(Payload("s1", "Bash", {{"command", "true"}}, fresh.string()));
  EXPECT_EQ(Hook(fresh, {"claude", "pre-tool-use"}, bash.dump()).code, 0);
  EXPECT_EQ(Hook(fresh, {"claude", "post-tool-use"}, bash.dump()).code, 0);
  // Git's line-based listings quote a name with a line break in it, so a reader that splits output
  // at line ends or spaces would miss the file.
  fs::path odd = fresh / "with space\nand line.txt";
  base::Json in = {{"file_path", odd.string()}};
  EXPECT_EQ(Hook(fresh, {"claude", "pre-tool-use"}, Payload("s1", "Write", in)).code, 0);
  WriteText(odd, "x\n");
  EXPECT_EQ(Hook(fresh, {"claude", "post-tool-use"}, Payload("s1", "Write", in)).code, 0);
  Git(fresh, {"add", "-A"});
  Git(fresh, {"commit", "-q", "-m", "first"});
  EXPECT_EQ(Git(fresh, {"log", "-1", "--format=%B"}), "first\n\nQuillbeam-Trace-Sessions: s1");

  // A detached HEAD.
  Git(fresh, {"checkout", "-q", "--detach"});
  WriteText(fresh / "d.txt", "d\n");
  Git(fresh, {"add", "d.txt"});
  // Nothing is claimed about the message. The point is that the installed hooks let a commit
  // through when no branch is checked out, which Git checks by the exit code.
  Git(fresh, {"commit", "-q", "-m", "detached"});

  // A shallow clone.
  fs::path shallow = root() / "shallow";
  Git(root(), {"clone", "-q", "--depth", "1", "file://" + repo_.string(), shallow.string()});
  // The source repository ignores this file, so the clone came without it. A clone also takes no
  // hooks over; the session-start below installs them.
  WriteText(shallow / ".quillbeam.yml", "projectName: web\n");
  ASSERT_EQ(Hook(shallow, {"claude", "session-start"}, Payload("s2")).code, 0);
  base::Json w = {{"file_path", (shallow / "s.txt").string()}};
  EXPECT_EQ(Hook(shallow, {"claude", "pre-tool-use"}, Payload("s2", "Write", w)).code, 0);
  WriteText(shallow / "s.txt", "s\n");
  EXPECT_EQ(Hook(shallow, {"claude", "post-tool-use"}, Payload("s2", "Write", w)).code, 0);
  Git(shallow, {"add", "s.txt"});
  Git(shallow, {"commit", "-q", "-m", "shallow"});
  EXPECT_EQ(Git(shallow, {"log", "-1", "--format=%B"}), "shallow\n\nQuillbeam-Trace-Sessions: s2");
}

}  // namespace
}  // namespace qb::tracecmd::hooks
