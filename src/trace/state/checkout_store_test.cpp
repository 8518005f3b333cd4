/*
 * Builds a main repository and a linked worktree by hand, opens stores on them with NewRepoStore
 * and checks which files end up in which git folder. Records and ledgers belong in the common git
 * folder, where both checkouts see them, while snapshots stay in the worktree's own. Opening a
 * store is also what moves an older worktree store into the shared one, so the migration test
 * writes both sides first, opens the store once and then compares the files left on each side.
 */
#include <gtest/gtest.h>

#include "trace/state/fixture_test.h"
#include "trace/state/ledger.h"
#include "trace/state/records.h"
#include "trace/state/store.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// A linked worktree laid out as git lays it out, made without git.
class CheckoutStoreTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    // This override hides the base class's SetUp, so it has to be called, and before root() and
    // MakeRepo are used.
    TempFolder::SetUp();
    main_ = MakeRepo("main");
    wt_git_ = main_ / ".git/worktrees/wt";
    // Relative to the worktree's git folder: two levels up from .git/worktrees/wt is the main
    // .git.
    WriteText(wt_git_ / "commondir", "../..\n");
    wt_ = root() / "wt";
    // In a linked worktree .git is a file that names the git folder, not a folder.
    WriteText(wt_ / ".git", "gitdir: " + wt_git_.string() + "\n");
    // The shared and the own trace folder. Neither is made here, so a test decides what is in them
    // before a store is opened.
    shared_ = main_ / ".git/quillbeam-trace";
    own_ = wt_git_ / "quillbeam-trace";
  }

  // Gives the exact bytes of a ledger, used both to write input and to state the expected result.
  // Each encoded entry brings its own line break, so an entry's number is its line, counted from
  // 1.
  static std::string Ledger(const std::vector<LedgerEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += EncodeLedgerEntry(e);
    return out;
  }

  fs::path main_, wt_git_, wt_, shared_, own_;
};

TEST_F(CheckoutStoreTest, SharedEntriesLiveInTheCommonGitDirectory) {
  EXPECT_EQ(CommonGitDir(wt_git_), main_ / ".git");
  // A main checkout's git folder is its own common folder.
  EXPECT_EQ(CommonGitDir(main_ / ".git"), main_ / ".git");
  Store store = NewRepoStore(wt_git_, wt_);
  EXPECT_EQ(store.TraceDir(), shared_);
  EXPECT_EQ(store.CheckoutTraceDir(), own_);
  EXPECT_EQ(store.GitDir(), wt_git_);
  ASSERT_TRUE(store.SaveCommitRecord({.sha = "c1", .message = "m", .timestamp = "t"}));
  ASSERT_TRUE(store.RecordLineRanges("s1", "f.txt", {{1, 2, ""}}));
  // The snapshot's key holds the file's absolute path in this worktree, so it means nothing to
  // another checkout and is stored on the worktree's side.
  ASSERT_TRUE(store.SaveFileSnapshot({"s1", (wt_ / "f.txt").string(), "t1"}, "before"));
  EXPECT_TRUE(fs::exists(shared_ / "commits/c1.json"));
  EXPECT_TRUE(fs::exists(shared_ / "ai-lines/s1.jsonl"));
  EXPECT_TRUE(fs::exists(own_ / "snapshots/s1"));
  EXPECT_FALSE(fs::exists(shared_ / "snapshots/s1"));
  EXPECT_EQ(*store.LoadFileSnapshot({"s1", (wt_ / "f.txt").string(), "t1"}), "before");
  // The main checkout sees the same records.
  auto seen = NewRepoStore(main_ / ".git", main_).LoadAllCommitRecords();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
}

// A store an earlier build kept in the worktree's git folder is moved into
// the shared one; what both hold is merged, and what is the checkout's own
// stays.
TEST_F(CheckoutStoreTest, AnEarlierWorktreeStoreIsMovedOnce) {
  auto record = [](std::string sha, std::vector<std::string> ids, bool tracked) {
    return EncodeCommitRecord(
        {.sha = sha, .message = "m", .session_ids = ids, .timestamp = "t", .tracked = tracked});
  };
  // A pending edit: no commit has taken it, so it is appended without a change.
  LedgerEntry edit{.session_id = "s1",
                   .file = "f.txt",
                   .has_ranges = true,
                   .recorded_at = "2026-01-01T10:00:00Z",
                   .has_lines = true,
                   .lines = {.added = {"0123456789abcdef"}},
                   .lines_added = 1};
  // Differs in the file name alone, so the merged ledger shows which entry came from which side.
  LedgerEntry other = edit;
  other.file = "g.txt";
  // A commit's mark that took entry 1 of its own ledger, which is `edit` in the worktree's file.
  LedgerEntry consumed{.session_id = "s1",
                       .file = "f.txt",
                       .recorded_at = "2026-01-01T10:00:00Z",
                       .consumed_by = "c2",
                       .consumed_seq = 1,
                       .has_settled = true,
                       .settled = {.added = {"0123456789abcdef"}}};
  // The shared store already has some of it.
  WriteText(shared_ / "commits/c2.json", record("c2", {"s2"}, true));
  WriteText(shared_ / "sessions/s1.json",
            EncodeSessionRecord({.session_id = "s1", .checkouts = {"/main"}, .started_at = "b"}));
  WriteText(shared_ / "ai-lines/s1.jsonl", Ledger({other}));
  WriteText(shared_ / "raw/s1.jsonl", "shared copy\n");
  WriteText(shared_ / "local-sessions/s1/statement.json", "shared evidence");
  WriteText(shared_ / "log.txt", "shared log\n");
  // The worktree's own store of the earlier build.
  WriteText(own_ / "commits/c1.json", record("c1", {"s1"}, false));
  // Both sides hold c2. The merge joins and sorts the ids to s1, s2 and keeps `tracked` true
  // because one side has it.
  WriteText(own_ / "commits/c2.json", record("c2", {"s1"}, false));
  // The shared record has no model, so this one fills it; the checkouts are joined, active wins
  // over inactive, and the start "a" replaces "b" as the earlier string.
  WriteText(own_ / "sessions/s1.json", EncodeSessionRecord({.session_id = "s1",
                                                            .model = "m1",
                                                            .checkouts = {"/wt"},
                                                            .active = true,
                                                            .started_at = "a"}));
  WriteText(own_ / "ai-lines/s1.jsonl", Ledger({edit, consumed}));
  // The shared store has no ledger for s3, so the file is renamed into place without a merge.
  WriteText(own_ / "ai-lines/s3.jsonl", Ledger({edit}));
  WriteText(own_ / "raw/s1.jsonl", "worktree copy\n");
  WriteText(own_ / "local-sessions/s1/statement.json", "worktree evidence");
  WriteText(own_ / "local-sessions/s3/statement.json", "s3 evidence");
  WriteText(own_ / "snapshots/s1/0123456789abcdef", "before");
  WriteText(own_ / "worktree-hashes.json", "{}");
  WriteText(own_ / "log.txt", "worktree log\n");

  // Opening the store is the step under test: the move has to be done before the first record is
  // loaded.
  Store store = NewRepoStore(wt_git_, wt_);
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  for (const auto& r : *records) {
    if (r.sha == "c1") {
      EXPECT_EQ(r.session_ids, std::vector<std::string>{"s1"});
      EXPECT_FALSE(r.tracked);
    } else {
      EXPECT_EQ(r.session_ids, (std::vector<std::string>{"s1", "s2"}));
      EXPECT_TRUE(r.tracked);
    }
  }
  auto session = store.LoadSessionRecord("s1");
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->checkouts, (std::vector<std::string>{"/main", "/wt"}));
  EXPECT_EQ((*session)->model, "m1");
  EXPECT_TRUE((*session)->active);
  EXPECT_EQ((*session)->started_at, "a");
  // The ledger is appended, its commit mark renumbered past the shared
  // ledger's entry.
  LedgerEntry renumbered = consumed;
  renumbered.consumed_seq = 2;
  EXPECT_EQ(ReadText(shared_ / "ai-lines/s1.jsonl"), Ledger({other, edit, renumbered}));
  EXPECT_EQ(ReadText(shared_ / "ai-lines/s3.jsonl"), Ledger({edit}));
  // Raw copies are not merged: the shared one stays and the worktree's is dropped.
  EXPECT_EQ(ReadText(shared_ / "raw/s1.jsonl"), "shared copy\n");
  EXPECT_EQ(ReadText(shared_ / "local-sessions/s1/statement.json"), "shared evidence");
  EXPECT_EQ(ReadText(shared_ / "local-sessions/s3/statement.json"), "s3 evidence");
  EXPECT_EQ(ReadText(shared_ / "log.txt"), "shared log\nworktree log\n");
  // Evidence stored for the same session stays where it was; the
  // checkout's own entries stay with it.
  EXPECT_EQ(ReadText(own_ / "local-sessions/s1/statement.json"), "worktree evidence");
  EXPECT_EQ(ReadText(own_ / "snapshots/s1/0123456789abcdef"), "before");
  EXPECT_TRUE(fs::exists(own_ / "worktree-hashes.json"));
  // Folders go once they are empty. local-sessions is not in this list because the evidence for s1
  // is still in it.
  for (const char* gone : {"commits", "sessions", "ai-lines", "raw", "log.txt"})
    EXPECT_FALSE(fs::exists(own_ / gone)) << gone;

  // Once moved, opening the store again changes nothing.
  std::string ledger = ReadText(shared_ / "ai-lines/s1.jsonl");
  (void)NewRepoStore(wt_git_, wt_);
  // A second move of the ledger would append its entries again, so equal text shows that nothing
  // was left to move.
  EXPECT_EQ(ReadText(shared_ / "ai-lines/s1.jsonl"), ledger);
}

}  // namespace
}  // namespace qb::trace::state
