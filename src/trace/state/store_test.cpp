#include "trace/state/store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/hash.h"
#include "base/log.h"
#include "base/process.h"
#include "trace/state/fixture_test.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

TEST(SanitizeID, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"abc", "abc"},
      {"", "_-e3b0c442"},
      {"a/b", "a_b-" + base::Sha256Hex("a/b").substr(0, 8)},
      {".", "_-" + base::Sha256Hex(".").substr(0, 8)},
      {"..", "_-" + base::Sha256Hex("..").substr(0, 8)},
      {"../../etc/passwd", ".._.._etc_passwd-" + base::Sha256Hex("../../etc/passwd").substr(0, 8)},
  };
  for (const auto& c : kCases) {
    std::string got = SanitizeID(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(SanitizeID(got), got) << "not idempotent for " << c.in;
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
}

TEST(NowTimestamp, SecondsInUTC) {
  base::TimePoint t{std::chrono::seconds(1772356500) + std::chrono::milliseconds(900)};
  EXPECT_EQ(FormatTimestamp(t), "2026-03-01T09:15:00Z");
}

class StoreTest : public testing::TempFolder {};

TEST_F(StoreTest, TracePathFromSettings) {
  fs::path repo = MakeRepo("repo");
  fs::path git = repo / ".git";
  fs::create_directories(repo / "inside");
  fs::create_directories(root() / "outside");
  fs::create_directory_symlink(root() / "outside", repo / "escape");
  // A folder of the project with an ignore file of its own, an empty
  // folder, and a folder a store already covers.
  WriteText(repo / "src" / "main.cc", "int main() {}\n");
  WriteText(repo / "src" / ".gitignore", "build/\n");
  WriteText(repo / "docs" / "a.md", "a\n");
  fs::create_directories(repo / "empty");
  WriteText(repo / "kept" / ".gitignore", "*\n");
  WriteText(repo / "kept" / "sessions" / "s.json", "{}");
  const std::string kOutside = "is outside the repository; using the default trace directory";
  const std::string kGitOwn = "lies among git's own files";
  const std::string kTracked = "where git would commit the transcripts";
  struct Case {
    std::string settings;
    fs::path want;  // empty: the default
    bool gitignore;
    std::string warned;  // part of the one warning; empty: none
  };
  const Case kCases[] = {
      {"tracePath: traces\n", repo / "traces", true, ""},
      {"tracePath: " + (repo / "inside" / "t").string() + "\n", repo / "inside" / "t", true, ""},
      {"tracePath: .git/traces\n", git / "traces", false, ""},
      {"tracePath: empty\n", repo / "empty", true, ""},
      {"tracePath: kept\n", repo / "kept", true, ""},
      {"tracePath: src/traces\n", repo / "src" / "traces", true, ""},
      {"tracePath: ../x\n", {}, false, kOutside},
      {"tracePath: /etc\n", {}, false, kOutside},
      {"tracePath: .\n", {}, false, kOutside},
      {"tracePath: escape/t\n", {}, false, kOutside},
      {"tracePath: .git\n", {}, false, kOutside},
      {"tracePath: .git/refs/heads\n", {}, false, kGitOwn},
      {"tracePath: .git/objects/qb\n", {}, false, kGitOwn},
      {"tracePath: .git/hooks\n", {}, false, kGitOwn},
      {"tracePath: .git/HEAD\n", {}, false, kGitOwn},
      {"tracePath: src\n", {}, false, kTracked},
      {"tracePath: docs\n", {}, false, kTracked},
      {"tracePath: src/main.cc\n", {}, false, kTracked},
      {"tracePath: [unparsable\n", {}, false, ""},
      {"projectName: p\n", {}, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.settings);
    WriteText(repo / ".quillbeam.yml", c.settings);
    std::vector<std::string> logged;
    base::Logger log([&](base::Level, std::string_view line) { logged.emplace_back(line); }, false,
                     base::Level::kInfo);
    Store s = NewRepoStore(git, repo, log);
    fs::path want = c.want.empty() ? git / "quillbeam-trace" : c.want;
    EXPECT_EQ(s.TraceDir(), want);
    EXPECT_TRUE(s.IsGit());
    EXPECT_EQ(s.GitDir(), git);
    EXPECT_EQ(!logged.empty(), !c.warned.empty());
    if (!c.warned.empty() && !logged.empty()) {
      EXPECT_NE(logged[0].find(c.warned), std::string::npos) << logged[0];
      // Opening the store again in the same command says it no more.
      logged.clear();
      (void)NewRepoStore(git, repo, log);
      EXPECT_TRUE(logged.empty());
    }
    ASSERT_TRUE(s.InitTraceDir());
    EXPECT_EQ(fs::exists(want / ".gitignore"), c.gitignore);
    if (c.gitignore) {
      EXPECT_EQ(ReadText(want / ".gitignore"), "*\n");
    }
    if (want != repo / "kept") fs::remove_all(want);
  }
  EXPECT_TRUE(fs::is_empty(root() / "outside"));
  EXPECT_EQ(ReadText(repo / "src" / ".gitignore"), "build/\n");
  EXPECT_FALSE(fs::exists(git / "refs" / "heads" / "sessions"));
}

// With a tracePath in a folder of the project refused, `git add -A` finds
// no transcript to commit, and git's own folders hold no store file.
TEST_F(StoreTest, PlantedTracePathsLeaveNothingForGitToCommit) {
  fs::path repo = root() / "real";
  fs::create_directories(repo);
  auto init = base::RunProcess({.argv = {"git", "init", "-q"}, .cwd = repo.string()});
  ASSERT_TRUE(init && init->exit_code == 0);
  WriteText(repo / "src" / "main.cc", "int main() {}\n");
  WriteText(repo / "src" / ".gitignore", "*.o\n");
  const std::string kSecret = "ghp_plantedTokenInATranscript0123456789";
  for (const char* value : {"src", ".git/refs/heads", "fresh"}) {
    SCOPED_TRACE(value);
    WriteText(repo / ".quillbeam.yml", std::string("tracePath: ") + value + "\n");
    Store s = NewRepoStore(repo / ".git", repo);
    ASSERT_TRUE(s.InitTraceDir());
    ASSERT_TRUE(s.SaveSessionRecord({.session_id = "s1", .active = true, .started_at = "t"}));
    WriteText(s.RawSessionDir() / "s1.jsonl", "{\"token\":\"" + kSecret + "\"}\n");
    auto added =
        base::RunProcess({.argv = {"git", "add", "-A", "--dry-run"}, .cwd = repo.string()});
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(added->stdout_text.find("s1"), std::string::npos) << added->stdout_text;
    auto refs = base::RunProcess({.argv = {"git", "for-each-ref"}, .cwd = repo.string()});
    ASSERT_TRUE(refs) << refs.error().Message();
    EXPECT_EQ(refs->stderr_text, "");
    fs::remove_all(s.TraceDir());
  }
}

TEST_F(StoreTest, InitCreatesTheFoldersAndMarkers) {
  fs::path repo = MakeRepo("repo");
  Store s = NewRepoStore(repo / ".git", repo);
  ASSERT_TRUE(s.InitTraceDir());
  for (const char* d : {"sessions", "raw", "commits", "snapshots", "ai-lines"}) {
    EXPECT_TRUE(fs::is_directory(s.TraceDir() / d)) << d;
    EXPECT_EQ(ModeOf(s.TraceDir() / d), 0755) << d;
  }
  EXPECT_FALSE(s.IsTraceInitialized());
  ASSERT_TRUE(s.MarkTraceInitialized());
  ASSERT_TRUE(s.MarkTraceRunActive());
  ASSERT_TRUE(s.MarkTraceRunLocal());
  EXPECT_TRUE(s.IsTraceInitialized() && s.IsTraceRunActive() && s.IsTraceRunLocal());
  EXPECT_EQ(ModeOf(s.TraceDir() / "initialized"), 0600);
  ASSERT_TRUE(s.ClearTraceRunActive());
  EXPECT_FALSE(s.IsTraceRunActive() || s.IsTraceRunLocal());
  EXPECT_TRUE(s.ClearTraceRunActive());
  ASSERT_TRUE(s.RemoveTraceInitialized());
  EXPECT_TRUE(s.RemoveTraceInitialized());
  EXPECT_FALSE(s.IsTraceInitialized());
  EXPECT_EQ(s.LogFilePath(), s.TraceDir() / "log.txt");
  EXPECT_EQ(s.AttestationStatePath(), s.TraceDir() / "attestation-state.json");
  EXPECT_EQ(s.LocalSessionsDir(), s.TraceDir() / "local-sessions");
  EXPECT_EQ(s.SpecRedactionDir("a/b"), s.TraceDir() / "spec-redactions" / SanitizeID("a/b"));
}

TEST_F(StoreTest, LinkedLayoutFolderIsRefused) {
  fs::path repo = MakeRepo("repo");
  Store s = NewRepoStore(repo / ".git", repo);
  fs::create_directories(s.TraceDir());
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", s.TraceDir() / "sessions");
  EXPECT_FALSE(s.SaveSessionRecord({.session_id = "s1", .started_at = "x"}));
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
  auto all = s.LoadAllSessionRecords();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

class LocateTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    const char* old = std::getenv("XDG_CACHE_HOME");
    if (old) saved_ = old;
    setenv("XDG_CACHE_HOME", (root() / "cache").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }
  std::optional<std::string> saved_;
};

TEST_F(LocateTest, NonGitRunFoundFromBelow) {
  fs::path run = root() / "plain";
  fs::create_directories(run / "a" / "b");
  auto missing = LocateFrom(run / "a" / "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "not a git repository and no active quillbeam trace run found from \"" +
                (run / "a" / "b").string() + "\" up to root");

  auto dir = NonGitDir(run);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, root() / "cache" / "quillbeam" / "trace" / HashDir(run));
  EXPECT_EQ(HashDir(run).size(), 16u);
  Store run_store(*dir, false);
  ASSERT_TRUE(run_store.MarkTraceRunActive());
  auto found = LocateFrom(run / "a" / "b");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_FALSE(found->store.IsGit());
  EXPECT_EQ(found->store.Dir(), *dir);
  EXPECT_EQ(found->store.GitDir(), fs::path());
  EXPECT_EQ(found->root, run);
  EXPECT_EQ(found->store.TraceDir(), *dir / "quillbeam-trace");
}

TEST_F(LocateTest, RepositoryWins) {
  fs::path repo = MakeRepo("repo");
  fs::create_directories(repo / "sub");
  auto found = LocateFrom(repo / "sub");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->store.IsGit());
  EXPECT_EQ(found->root, repo);
  EXPECT_EQ(found->store.TraceDir(), repo / ".git" / "quillbeam-trace");
}

TEST_F(LocateTest, BadGitFileIsPassedOn) {
  fs::path repo = root() / "broken";
  fs::create_directories(repo);
  WriteText(repo / ".git", "nonsense");
  auto found = LocateFrom(repo);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().Message().find("resolve .git file"), std::string::npos);
}

// A settings file may name a folder of the work tree that holds the
// project's own files: every clean-up takes only what the store wrote.
TEST_F(StoreTest, RemoveAndWipeTakeOnlyTheLayout) {
  fs::path repo = MakeRepo("repo");
  fs::path src = repo / "src";
  WriteText(src / "main.cc", "int main() {}\n");
  WriteText(src / "sessions" / "notes.txt", "mine\n");
  WriteText(src / "raw" / "keep.txt", "mine\n");
  WriteText(src / "snapshots" / "s1" / "README", "mine\n");
  WriteText(root() / "secret.txt", "secret\n");
  // The store shares a folder only when its ignore rule already covers it.
  WriteText(src / ".gitignore", "*\n");
  WriteText(repo / ".quillbeam.yml", "tracePath: src\n");
  Store s = NewRepoStore(repo / ".git", repo);
  ASSERT_EQ(s.TraceDir(), src);

  ASSERT_TRUE(s.InitTraceDir());
  ASSERT_TRUE(s.SaveSessionRecord({.session_id = "s1", .active = true, .started_at = "t"}));
  ASSERT_TRUE(s.RecordLineRanges("s1", "a", {{1, 2, ""}}));
  ASSERT_TRUE(s.SaveFileSnapshot({"s1", "a.cc", "t1"}, "before"));
  ASSERT_TRUE(s.SaveFileSnapshot({"s2", "a.cc", ""}, "before"));
  WriteText(s.RawSessionDir() / "s1.jsonl", "{}\n");
  WriteText(s.RawSessionDir() / "s1" / "subagents" / "x.jsonl", "{}\n");
  ASSERT_TRUE(s.MarkTraceInitialized());
  fs::create_symlink(root() / "secret.txt", src / "commits" / "c.json");

  // The push wipes copies and snapshots, but the running session's.
  ASSERT_TRUE(s.WipeTraceDir({"s2"}));
  EXPECT_FALSE(fs::exists(s.RawSessionDir() / "s1.jsonl"));
  EXPECT_FALSE(fs::exists(s.RawSessionDir() / "s1"));
  EXPECT_TRUE(fs::exists(src / "raw" / "keep.txt"));
  EXPECT_FALSE(fs::exists(src / "snapshots" / "s1" / SnapshotName({"s1", "a.cc", "t1"})));
  EXPECT_TRUE(fs::exists(src / "snapshots" / "s1" / "README"));
  EXPECT_TRUE(s.LoadFileSnapshot({"s2", "a.cc", ""}));

  WriteText(src / "local-sessions" / "kept.json", "{}");
  ASSERT_TRUE(s.RemoveTraceDir());
  EXPECT_EQ(ReadText(src / "main.cc"), "int main() {}\n");
  EXPECT_EQ(ReadText(src / "sessions" / "notes.txt"), "mine\n");
  EXPECT_EQ(ReadText(src / "raw" / "keep.txt"), "mine\n");
  EXPECT_EQ(ReadText(src / "snapshots" / "s1" / "README"), "mine\n");
  EXPECT_EQ(ReadText(root() / "secret.txt"), "secret\n");
  EXPECT_TRUE(fs::exists(src / "local-sessions" / "kept.json"));
  for (const char* gone : {"ai-lines", "commits", "initialized", ".gitignore", "sessions/s1.json"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(src / gone))) << gone;
}

TEST_F(StoreTest, RemoveTraceDir) {
  fs::path repo = MakeRepo("repo");
  Store s = NewRepoStore(repo / ".git", repo);
  EXPECT_TRUE(s.RemoveTraceDir());  // missing: fine
  ASSERT_TRUE(s.InitTraceDir());
  ASSERT_TRUE(s.MarkTraceInitialized());
  WriteText(s.LocalSessionsDir() / "s.json", "{}");
  ASSERT_TRUE(s.RemoveTraceDir());
  EXPECT_TRUE(fs::exists(s.LocalSessionsDir() / "s.json"));
  EXPECT_FALSE(fs::exists(s.TraceDir() / "sessions"));
  fs::remove_all(s.LocalSessionsDir());
  ASSERT_TRUE(s.InitTraceDir());
  ASSERT_TRUE(s.RemoveTraceDir());
  EXPECT_FALSE(fs::exists(s.TraceDir()));
}

TEST_F(StoreTest, RecordedSpecFiles) {
  fs::path repo = MakeRepo("repo");
  Store s = NewRepoStore(repo / ".git", repo);
  auto none = s.RecordedSpecFiles("s/1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(s.SetRecordedSpecFiles("s/1", {"b.md", "a.md"}));
  fs::path file = s.SpecRedactionDir("s/1") / "recorded.json";
  EXPECT_EQ(ReadText(file), R"(["b.md","a.md"])");
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(s.SpecRedactionDir("s/1")), 0700);
  EXPECT_EQ(*s.RecordedSpecFiles("s/1"), (std::vector<std::string>{"b.md", "a.md"}));
  WriteText(file, R"({"a":1})");
  auto bad = s.RecordedSpecFiles("s/1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse recorded spec files: "));
  ASSERT_TRUE(s.SetRecordedSpecFiles("s/1", {}));
  EXPECT_FALSE(fs::exists(file));
  WriteText(s.SpecRedactionDir("s/1") / std::string(64, 'a'), "redacted");
  ASSERT_TRUE(s.RemoveSpecRedactions("s/1"));
  EXPECT_FALSE(fs::exists(s.SpecRedactionDir("s/1")));
}

}  // namespace
}  // namespace qb::trace::state
