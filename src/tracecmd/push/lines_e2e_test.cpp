// Whose lines the stored evidence gives to whom, with the real git: the
// assistants' hooks played as the assistants run them, the managed git
// hooks installed by a real session, and `git push` storing each session's
// evidence in the trace directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "trace/state/records.h"
#include "trace/state/snapshots.h"
#include "tracecmd/hooks/fixture_test.h"

namespace qb::tracecmd::push {
namespace {

namespace fs = std::filesystem;

using hooks::testing::ReadText;
using hooks::testing::WriteText;

class LinesE2ETest : public hooks::testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    PutDriverFirstOnPath();
    if (HasFatalFailure()) return;
    for (const char* v : {"QUILLBEAM_TRACE_NO_REDACT", "QUILLBEAM_CONTROL_PLANE_API",
                          "QUILLBEAM_ARTIFACT_CAS_API", "QUILLBEAM_TOKEN", "CODEX_HOME"})
      UnsetEnv(v);
    tmp_ = root() / "tmp";
    fs::create_directories(tmp_);
    SetEnv("TMPDIR", tmp_.string());
    SetEnv("GIT_EDITOR", "true");
    remote_ = root() / "remote.git";
    fs::create_directories(remote_);
    Git(remote_, {"init", "-q", "--bare"});
    repo_ = InitRepo("repo");
    WriteText(repo_ / ".quillbeam.yml", "projectName: web\ntraceStorage: local\n");
    WriteText(repo_ / ".gitignore", ".quillbeam.yml\n");
    WriteText(repo_ / "README", "hello\n");
    CommitAll(repo_, "init");
    Git(repo_, {"remote", "add", "origin", remote_.string()});
    Git(repo_, {"push", "-q", "origin", "main"});
  }

  Ran Hook(const std::string& agent, const std::string& event, const base::Json& payload) {
    return RunIn(repo_, {"quillbeam", "trace", "hook", agent, event}, payload.dump());
  }

  // Claude Code: a transcript in its projects folder and the payloads it sends.
  fs::path ClaudeTranscript(const std::string& sid) {
    std::string enc = repo_.string();
    for (char& c : enc)
      if (c == '/' || c == '.') c = '-';
    return root() / "home/.claude/projects" / enc / (sid + ".jsonl");
  }
  base::Json Claude(const std::string& sid, const std::string& file = "",
                    const std::string& text = "") {
    base::Json j = {{"session_id", sid},
                    {"hook_event_name", "PreToolUse"},
                    {"cwd", repo_.string()},
                    {"transcript_path", ClaudeTranscript(sid).string()}};
    if (!file.empty()) {
      j["tool_name"] = "Write";
      j["tool_input"] = {{"file_path", (repo_ / file).string()}, {"content", text}};
      j["tool_use_id"] = "toolu_" + std::to_string(++calls_);
    }
    return j;
  }
  void StartClaude(const std::string& sid) {
    WriteText(
        ClaudeTranscript(sid),
        R"({"type":"user","timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":"write it"}})"
        "\n"
        R"({"type":"assistant","timestamp":"2026-01-01T10:00:05Z","message":{"model":"claude-sonnet-4-6","usage":{"input_tokens":10,"output_tokens":5},"content":[{"type":"text","text":"done"}]}})"
        "\n");
    ASSERT_EQ(Hook("claude", "session-start", Claude(sid)).code, 0);
  }
  void ClaudeWrite(const std::string& sid, const std::string& file, const std::string& text) {
    base::Json p = Claude(sid, file, text);
    ASSERT_EQ(Hook("claude", "pre-tool-use", p).code, 0);
    WriteText(repo_ / file, text);
    ASSERT_EQ(Hook("claude", "post-tool-use", p).code, 0);
  }

  void ClaudeBash(const std::string& sid, const std::string& cmd) {
    base::Json p = Claude(sid);
    p["tool_name"] = "Bash";
    p["tool_input"] = {{"command", cmd}};
    p["tool_use_id"] = "toolu_" + std::to_string(++calls_);
    ASSERT_EQ(Hook("claude", "pre-tool-use", p).code, 0);
    Ran run = RunIn(repo_, {"bash", "-c", cmd});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(Hook("claude", "post-tool-use", p).code, 0);
  }

  // Codex: a rollout in its sessions folder and apply_patch payloads.
  void StartCodex(const std::string& sid) {
    WriteText(
        root() / "home/.codex/sessions/2026/01/01" /
            ("rollout-2026-01-01T10-00-00-" + sid + ".jsonl"),
        R"({"timestamp":"2026-01-01T10:00:00Z","type":"session_meta","payload":{"id":")" + sid +
            R"(","cli_version":"0.9","model_provider":"openai"}})"
            "\n"
            R"({"timestamp":"2026-01-01T10:00:04Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}})"
            "\n");
    ASSERT_EQ(Hook("codex", "session-start", Codex(sid, "")).code, 0);
  }
  base::Json Codex(const std::string& sid, const std::string& file) {
    base::Json j = {{"session_id", sid},
                    {"transcript_path", nullptr},
                    {"cwd", repo_.string()},
                    {"hook_event_name", "PreToolUse"},
                    {"model", "gpt-5-codex"}};
    if (!file.empty()) {
      j["tool_name"] = "apply_patch";
      j["tool_input"] = {{"command", "*** Begin Patch\n*** Update File: " + file +
                                         "\n@@\n+line\n*** End Patch\n"}};
      j["tool_use_id"] = "call_" + std::to_string(++calls_);
    }
    return j;
  }

  Ran Push() { return RunIn(repo_, {"git", "push", "origin", "HEAD:main"}); }

  // The evidence the push stored for the session (a test failure without).
  std::optional<base::Json> StoredEvidence(const std::string& sid, bool required = true) {
    fs::path dir = StoreOf(repo_).LocalSessionsDir() / sid / "evidence";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto j = base::Json::parse(ReadText(e.path()), nullptr, false);
      if (j.is_object() && j.contains("data") && j["data"].contains("code_changes")) return j;
    }
    if (required) ADD_FAILURE() << "no evidence stored for " << sid << " in " << dir;
    return std::nullopt;
  }
  static const base::Json* FileOf(const base::Json& ev, const std::string& path) {
    const base::Json& changes = ev.at("data").at("code_changes");
    if (!changes.contains("files")) return nullptr;
    for (const auto& f : changes.at("files"))
      if (f.value("path", "") == path) return &f;
    return nullptr;
  }
  static const base::Json& Changes(const base::Json& ev) { return ev["data"]["code_changes"]; }
  std::string HeadMessage() { return Git(repo_, {"log", "-1", "--format=%B"}); }

  fs::path repo_, remote_, tmp_;
  int calls_ = 0;
};

struct Want {
  const char* session;
  const char* path;
  int ai, human;
};

void ExpectLines(const std::optional<base::Json>& ev, const Want& w, const std::string& name) {
  ASSERT_TRUE(ev) << name;
  auto files = ev->at("data").at("code_changes").value("files", base::Json::array());
  const base::Json* f = nullptr;
  for (const auto& x : files)
    if (x.value("path", "") == w.path) f = &x;
  ASSERT_TRUE(f) << name << " " << w.session << " " << w.path << "\n" << files.dump(1);
  EXPECT_EQ(f->value("ai_lines_added", 0), w.ai) << name << " " << w.session << f->dump();
  EXPECT_EQ(f->value("human_lines_added", 0), w.human) << name << " " << w.session << f->dump();
}

// Claude Code writes a line, then Codex adds one to the same file; one
// commit. Played in turn, and with Codex's call overlapping Claude's: its
// pre-edit snapshot taken before Claude's write.
TEST_F(LinesE2ETest, TwoAssistantsOnOneFile) {
  struct Case {
    const char* name;
    bool overlapping;
  } const kCases[] = {{"in turn", false}, {"overlapping", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string branch = std::string("b-") + (c.overlapping ? "o" : "t");
    const std::string claude = "claude-" + branch, codex = "codex-" + branch;
    Git(repo_, {"checkout", "-q", "-b", branch, "main"});
    WriteText(repo_ / "m.py", "x = 0\n");
    CommitAll(repo_, "m");
    StartClaude(claude);
    StartCodex(codex);
    base::Json cx = Codex(codex, "m.py");
    if (c.overlapping) {
      ASSERT_EQ(Hook("codex", "pre-tool-use", cx).code, 0);
    }
    ClaudeWrite(claude, "m.py", "x = 0\nclaude = 1\n");
    if (!c.overlapping) {
      ASSERT_EQ(Hook("codex", "pre-tool-use", cx).code, 0);
    }
    WriteText(repo_ / "m.py", "x = 0\nclaude = 1\ncodex = 2\n");
    ASSERT_EQ(Hook("codex", "post-tool-use", cx).code, 0);
    auto codex_ledger = StoreOf(repo_).LoadAILineAttribution(codex);
    EXPECT_EQ(codex_ledger.written["m.py"].Len(), 1u);
    CommitAll(repo_, "both");
    std::vector<std::string> want = {claude, codex};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(trace::state::ParseSessionIDsFromTrailer(HeadMessage()), want) << HeadMessage();
    Ran pushed = RunIn(repo_, {"git", "push", "origin", branch});
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    ExpectLines(StoredEvidence(claude), {"claude", "m.py", 1, 0}, c.name);
    ExpectLines(StoredEvidence(codex), {"codex", "m.py", 1, 0}, c.name);
  }
}

// Names git quotes in its plain output: each file's lines and the totals.
TEST_F(LinesE2ETest, FileNamesGitQuotes) {
  StartClaude("s1");
  const std::vector<std::string> names = {"tab\there.txt",   "new\nline.txt", "quo\"te.txt",
                                          "back\\slash.txt", "sp ace.txt",    "caf\xc3\xa9.txt"};
  for (const auto& n : names) ClaudeWrite("s1", n, "one\ntwo\n");
  WriteText(repo_ / "plain.txt", "human\n");
  CommitAll(repo_, "odd names");
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  auto ev = StoredEvidence("s1");
  for (const auto& n : names) ExpectLines(ev, {"s1", n.c_str(), 2, 0}, "quoted");
  ExpectLines(ev, {"s1", "plain.txt", 0, 1}, "quoted");
  ASSERT_TRUE(ev);
  EXPECT_EQ(Changes(*ev).value("lines_added", 0), 13) << Changes(*ev).dump();
  EXPECT_EQ(Changes(*ev).value("ai_lines_added", 0), 12) << Changes(*ev).dump();
}

// A file git-lfs tracks is committed as its pointer: the pointer's lines
// are the session that wrote the file's.
TEST_F(LinesE2ETest, LfsTrackedFile) {
  if (RunIn(repo_, {"git", "lfs", "version"}).code != 0) GTEST_SKIP() << "git-lfs is not installed";
  // The filter alone: git-lfs's own hooks would stand beside the trace's.
  Git(repo_, {"config", "filter.lfs.clean", "git-lfs clean -- %f"});
  Git(repo_, {"config", "filter.lfs.smudge", "git-lfs smudge -- %f"});
  Git(repo_, {"config", "filter.lfs.process", "git-lfs filter-process"});
  Git(repo_, {"config", "filter.lfs.required", "true"});
  WriteText(repo_ / ".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  CommitAll(repo_, "lfs");
  StartClaude("s1");
  ClaudeWrite("s1", "data.bin", "payload one\npayload two\n");
  ClaudeWrite("s1", "a.txt", "a\n");
  ClaudeBash("s1", "printf 'from the shell\\n' > shell.bin");
  CommitAll(repo_, "data");
  EXPECT_TRUE(Git(repo_, {"show", "HEAD:data.bin"}).starts_with("version https://git-lfs"));
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  auto ev = StoredEvidence("s1");
  ExpectLines(ev, {"s1", "data.bin", 3, 0}, "lfs");
  ExpectLines(ev, {"s1", "shell.bin", 3, 0}, "lfs shell");
  ExpectLines(ev, {"s1", "a.txt", 1, 0}, "lfs");
}

// A folder renamed after the session's commit: its files are listed where
// the pushed commit has them.
TEST_F(LinesE2ETest, FolderRenamedAfterTheEdit) {
  StartClaude("s1");
  ClaudeWrite("s1", "src/old/keep.txt", "k1\nk2\nk3\n");
  CommitAll(repo_, "keep");
  Git(repo_, {"mv", "src/old", "src/new"});
  Git(repo_, {"commit", "-q", "-m", "move"});
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  auto ev = StoredEvidence("s1");
  ASSERT_TRUE(ev);
  EXPECT_FALSE(FileOf(*ev, "src/old/keep.txt")) << Changes(*ev).dump(1);
  ExpectLines(ev, {"s1", "src/new/keep.txt", 3, 0}, "moved");
}

// Commits recorded in one second are ordered as the history has them.
TEST_F(LinesE2ETest, CommitsOfOneSecondInHistoryOrder) {
  StartClaude("s1");
  SetEnv("GIT_AUTHOR_DATE", "@1767261600 +0000");
  SetEnv("GIT_COMMITTER_DATE", "@1767261600 +0000");
  std::vector<std::string> shas;
  // Enough commits that the order of their names differs from history's.
  for (int i = 0; shas.size() < 2 || std::is_sorted(shas.begin(), shas.end()); ++i) {
    ASSERT_LT(i, 16);
    ClaudeWrite("s1", "f" + std::to_string(i) + ".txt", "line\n");
    shas.push_back(CommitAll(repo_, "c" + std::to_string(i)));
  }
  auto store = StoreOf(repo_);
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  for (auto r : *records) {
    r.timestamp = "2026-01-01T10:00:00Z";
    ASSERT_TRUE(store.SaveCommitRecord(r));
  }
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  auto ev = StoredEvidence("s1");
  ASSERT_TRUE(ev);
  const base::Json& g = ev->at("data").at("git_context");
  EXPECT_EQ(g.value("commit_start", ""), shas.front()) << g.dump(1);
  EXPECT_EQ(g.value("commit_end", ""), shas.back()) << g.dump(1);
  std::vector<std::string> listed;
  for (const auto& c : g.value("commits", base::Json::array()))
    listed.push_back(c.get<std::string>().substr(0, 40));
  EXPECT_EQ(listed, shas);
}

// A person's terminal: one shell that lives through the whole test. The
// person's commands run in it; an assistant is a process of its own that
// the terminal starts, which starts each hook through a shell of its own
// (as the assistants do) and runs each command in another.
class TerminalLinesE2ETest : public LinesE2ETest {
 protected:
  struct Call {
    std::string command;
    bool ends = true;  // else refused: only its pre-tool-use hook runs
  };

  // What an assistant does to run `calls` for session `sid` of `agent`
  // ("codex", whose commands are not tagged, or "claude", whose commands
  // carry the call's key as the hook's answer asks).
  std::string Calls(const std::string& agent, const std::string& sid,
                    const std::vector<Call>& calls) {
    std::string script;
    for (const Call& c : calls) {
      base::Json p = agent == "claude" ? Claude(sid) : Codex(sid, "");
      p["tool_name"] = "Bash";
      p["tool_input"] = {{"command", c.command}};
      p["tool_use_id"] = "call_" + std::to_string(++calls_);
      fs::path payload = root() / fmt::format("payload-{}.json", calls_);
      WriteText(payload, p.dump());
      fs::path command = root() / fmt::format("command-{}.sh", calls_);
      WriteText(command, c.command + "\n");
      std::string hook = "quillbeam trace hook " + agent;
      script += fmt::format("sh -c '{} pre-tool-use < {} > /dev/null'\n", hook, payload.string());
      if (!c.ends) continue;
      std::string tag;
      if (agent == "claude") {
        auto key = trace::state::EncodeShellCallKey(sid, "", p["tool_use_id"].get<std::string>());
        EXPECT_TRUE(key);
        tag = "QUILLBEAM_TRACE_SHELL_CALL=" + key.value_or("") + " ";
      }
      script += fmt::format("{}sh {}\n", tag, command.string());
      script += fmt::format("sh -c '{} post-tool-use < {} > /dev/null'\n", hook, payload.string());
    }
    return script;
  }
  // Another hook of the assistant's (a session's end).
  std::string AssistantHook(const std::string& agent, const std::string& sid,
                            const std::string& event) {
    base::Json p = agent == "claude" ? Claude(sid) : Codex(sid, "");
    fs::path payload = root() / fmt::format("payload-{}.json", ++calls_);
    WriteText(payload, p.dump());
    return fmt::format("sh -c 'quillbeam trace hook {} {} < {} > /dev/null'\n", agent, event,
                       payload.string());
  }

  // The terminal's line that starts an assistant process doing `work`.
  std::string Assistant(const std::string& work) {
    fs::path file = root() / fmt::format("assistant-{}.sh", ++assistants_);
    WriteText(file, "set -e\n" + work);
    return "sh " + file.string() + "\n";
  }
  std::string Assistant(const std::string& agent, const std::string& sid,
                        const std::vector<Call>& calls) {
    return Assistant(Calls(agent, sid, calls));
  }

  // Runs the terminal's script: the person's commands and the assistants.
  void Terminal(const std::string& script) {
    fs::path file = root() / fmt::format("terminal-{}.sh", ++assistants_);
    WriteText(file, "set -e\n" + script);
    Ran ran = RunIn(repo_, {"sh", file.string()});
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  }

  // The session's figures for a file of the pushed evidence: (ai, human)
  // lines added, (0, 0) where the evidence has no such file.
  std::pair<int, int> Figures(const std::optional<base::Json>& ev, const std::string& path) {
    if (!ev) return {0, 0};
    const base::Json* f = FileOf(*ev, path);
    if (!f) return {0, 0};
    return {f->value("ai_lines_added", 0), f->value("human_lines_added", 0)};
  }

  int assistants_ = 0;
};

struct FileWant {
  const char* path;
  int ai, human;
};

// An assistant's shell calls over work of the person's that is not
// committed: each line the person wrote stays theirs, whether the call
// commits it, stashes and pops it, or rewrites the file around it.
TEST_F(TerminalLinesE2ETest, ShellCallsOverAPersonsWork) {
  struct Case {
    const char* name;
    const char* agent;
    const char* person;  // before the assistant, in the terminal
    std::vector<Call> calls;
    const char* after;  // the person's, after the assistant
    std::vector<FileWant> want;
  };
  const char* kCommitAll = "git add -A && git commit -q -m mine";
  const Case kCases[] = {
      {"add and commit in one call",
       "codex",
       "printf 'mine\\n' >> h.txt",
       {{"printf 'ai\\n' > a.txt && git add -A && git commit -q -m c"}},
       "",
       {{"a.txt", 1, 0}, {"h.txt", 0, 1}}},
      {"commit -a in one call",
       "codex",
       "printf 'mine\\n' >> h.txt",
       {{"printf 'ai\\n' >> g.txt && git commit -q -am c"}},
       "",
       {{"g.txt", 1, 0}, {"h.txt", 0, 1}}},
      {"tagged call commits",
       "claude",
       "printf 'mine\\n' >> h.txt",
       {{"printf 'ai\\n' > a.txt && git add -A && git commit -q -m c"}},
       "",
       {{"a.txt", 1, 0}, {"h.txt", 0, 1}}},
      {"stash, then pop in another call",
       "codex",
       "printf 'mine\\n' >> h.txt",
       {{"git stash -q"}, {"git stash pop -q && printf 'ai\\n' > a.txt"}},
       kCommitAll,
       {{"a.txt", 1, 0}, {"h.txt", 0, 1}}},
      {"a rewrite of a file holding uncommitted lines",
       "codex",
       "printf 'four\\nfive\\nsix\\n' >> mixed.txt",
       {{"sed -i 's/^two$/TWO/' mixed.txt"}},
       kCommitAll,
       {{"mixed.txt", 1, 3}}},
      // Git shows the old last line changed, having gained its newline.
      {"a line appended after a last line without a newline",
       "codex",
       "printf 'a\\nb' > nl.txt && git add nl.txt && git commit -q -m nl",
       {{"printf '\\nc\\n' >> nl.txt"}},
       kCommitAll,
       {{"nl.txt", 2, 0}}},
      {"a rewrite of a file git does not track yet",
       "codex",
       "printf 'x\\ny\\n' > new.txt",
       {{"sed -i 's/^x$/X/' new.txt"}},
       kCommitAll,
       {{"new.txt", 1, 1}}},
      // Git stores a symbolic link as its target's text: one line.
      {"a link the command makes",
       "codex",
       "",
       {{"ln -s h.txt link"}},
       kCommitAll,
       {{"link", 1, 0}}},
      {"a link the command makes and commits",
       "codex",
       "",
       {{"ln -s h.txt link && git add -A && git commit -q -m c"}},
       "",
       {{"link", 1, 0}}},
      {"a tagged call makes a link and commits it",
       "claude",
       "",
       {{"ln -s h.txt link && git add -A && git commit -q -m c"}},
       "",
       {{"link", 1, 0}}},
      {"a committed link the command points elsewhere",
       "codex",
       "ln -s h.txt old && git add old && git commit -q -m old",
       {{"ln -sfn g.txt old"}},
       kCommitAll,
       {{"old", 1, 0}}},
      {"a person's link beside the command's file",
       "codex",
       "ln -s h.txt link",
       {{"printf 'ai\\n' > a.txt"}},
       kCommitAll,
       {{"a.txt", 1, 0}, {"link", 0, 1}}},
      {"a person's link the command commits",
       "codex",
       "ln -s h.txt link",
       {{"printf 'ai\\n' > a.txt && git add -A && git commit -q -m c"}},
       "",
       {{"a.txt", 1, 0}, {"link", 0, 1}}},
      {"a link the command makes to a folder outside the tree",
       "codex",
       "",
       {{"ln -s / top"}},
       kCommitAll,
       {{"top", 1, 0}}},
      {"a person's link to a file outside the tree",
       "codex",
       "ln -s /etc/hostname out",
       {{"printf 'ai\\n' > a.txt && git add -A && git commit -q -m c"}},
       "",
       {{"a.txt", 1, 0}, {"out", 0, 1}}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string branch = "b" + std::to_string(++n);
    const std::string sid = std::string(c.agent) + "-" + branch;
    Git(repo_, {"checkout", "-q", "-b", branch, "main"});
    WriteText(repo_ / "h.txt", "base\n");
    WriteText(repo_ / "g.txt", "g\n");
    WriteText(repo_ / "mixed.txt", "one\ntwo\nthree\n");
    CommitAll(repo_, "base");
    if (std::string(c.agent) == "claude")
      StartClaude(sid);
    else
      StartCodex(sid);
    Terminal(std::string(c.person) + "\n" + Assistant(c.agent, sid, c.calls) + c.after + "\n");
    EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");
    Ran pushed = RunIn(repo_, {"git", "push", "-q", "origin", branch});
    ASSERT_EQ(pushed.code, 0) << pushed.err;
    auto ev = StoredEvidence(sid);
    for (const FileWant& w : c.want)
      EXPECT_EQ(Figures(ev, w.path), std::make_pair(w.ai, w.human)) << w.path;
  }
}

// The same append by a file-writing tool: the old last line is the
// assistant's too.
TEST_F(LinesE2ETest, WrittenLineAfterALastLineWithoutNewline) {
  WriteText(repo_ / "nl.txt", "a\nb");
  CommitAll(repo_, "nl");
  StartClaude("s1");
  ClaudeWrite("s1", "nl.txt", "a\nb\nc\n");
  CommitAll(repo_, "c");
  Ran pushed = Push();
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  ExpectLines(StoredEvidence("s1"), {"s1", "nl.txt", 2, 0}, "appended");
}

// A shell call whose post-tool-use never comes (refused, interrupted, its
// assistant killed) is over once its assistant is gone, its session has
// ended or it is an hour old: the person's commits in that terminal, and a
// later session's, are not its own.
TEST_F(TerminalLinesE2ETest, CallThatNeverEnded) {
  struct Case {
    const char* name;
    // The terminal's script, given the refused call's session and a later one.
    std::function<std::string(const std::string&, const std::string&)> script;
    bool later_named;  // the later session alone, else no session, named by the last commit
  };
  const std::string kPersonCommits =
      "printf 'p\\n' > p.txt && git add p.txt && git commit -q -m person\n";
  const std::string kCommitsItsFile =
      "printf 'n\\n' > n.txt && git add n.txt && git commit -q -m n";
  const Case kCases[] = {
      {"the assistant has gone; the person commits",
       [&](const std::string& s1, const std::string&) {
         return Assistant("codex", s1, {{"true", false}}) + kPersonCommits;
       },
       false},
      {"a later session in the same terminal commits",
       [&](const std::string& s1, const std::string& s2) {
         return Assistant("codex", s1, {{"true", false}}) +
                Assistant("codex", s2, {{kCommitsItsFile}});
       },
       true},
      {"the session ended; its assistant goes on with another",
       [&](const std::string& s1, const std::string& s2) {
         return Assistant(Calls("codex", s1, {{"true", false}}) +
                          AssistantHook("codex", s1, "session-end") +
                          Calls("codex", s2, {{kCommitsItsFile}}));
       },
       true},
      // The assistant still runs, and runs the person's command for them.
      {"the call began an hour ago",
       [&](const std::string& s1, const std::string&) {
         std::string calls = Calls("codex", s1, {{"true", false}});
         auto key = trace::state::ShellCallKey{s1, "", "call_" + std::to_string(calls_)};
         fs::path note = StoreOf(repo_).ShellPrePath(key).replace_extension(".call.json");
         WriteText(root() / "person.sh", kPersonCommits);
         long hour_ago = long(std::time(nullptr)) - 3601;
         return Assistant(
             calls +
             fmt::format("sed -i 's/\"at\":[0-9]*/\"at\":{}/' {}\n", hour_ago, note.string()) +
             "sh " + (root() / "person.sh").string() + "\n");
       },
       false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string branch = "c" + std::to_string(++n);
    const std::string s1 = "s1-" + branch, s2 = "s2-" + branch;
    const std::vector<std::string> named =
        c.later_named ? std::vector<std::string>{s2} : std::vector<std::string>{};
    Git(repo_, {"checkout", "-q", "-b", branch, "main"});
    StartCodex(s1);
    StartCodex(s2);
    Terminal(c.script(s1, s2));
    EXPECT_EQ(trace::state::ParseSessionIDsFromTrailer(HeadMessage()), named) << HeadMessage();
    std::string head = Git(repo_, {"rev-parse", "HEAD"});
    auto records = StoreOf(repo_).LoadAllCommitRecords();
    ASSERT_TRUE(records);
    std::vector<std::string> recorded = {"<no record>"};
    for (const auto& r : *records)
      if (r.sha == head) recorded = r.session_ids;
    EXPECT_EQ(recorded, named);
    EXPECT_FALSE(StoreOf(repo_).LoadAILineAttribution(s1).written.contains("p.txt"));
    EXPECT_FALSE(StoreOf(repo_).LoadAILineAttribution(s1).written.contains("n.txt"));
  }
}

}  // namespace
}  // namespace qb::tracecmd::push
