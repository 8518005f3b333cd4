// Whose lines the stored evidence gives to whom, with the real git: the
// assistants' hooks played as the assistants run them, the managed git
// hooks installed by a real session, and `git push` storing each session's
// evidence in the trace directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "trace/state/records.h"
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

  // The evidence the push stored for the session.
  std::optional<base::Json> StoredEvidence(const std::string& sid) {
    fs::path dir = StoreOf(repo_).LocalSessionsDir() / sid / "evidence";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      auto j = base::Json::parse(ReadText(e.path()), nullptr, false);
      if (j.is_object() && j.contains("data") && j["data"].contains("code_changes")) return j;
    }
    ADD_FAILURE() << "no evidence stored for " << sid << " in " << dir;
    return std::nullopt;
  }
  static const base::Json* FileOf(const base::Json& ev, const std::string& path) {
    for (const auto& f : ev["data"]["code_changes"].value("files", base::Json::array()))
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

}  // namespace
}  // namespace qb::tracecmd::push
