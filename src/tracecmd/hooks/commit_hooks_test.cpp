/*
 * Exercises the commit hooks at two levels: table tests hand plain values to the parsing and
 * matching helpers, and fixture tests run the hook handlers inside a real git repository. In the
 * latter, edits recorded in the trace store make files pending for a session, git commands then
 * stage or commit content, and the handler is called directly, since the fixture's own commits run
 * no hooks. Edits must be recorded before the handler runs, commit-msg needs the change still
 * staged, and post-commit needs it committed. The handlers return success even on failure, so what
 * counts is read back from the message file, the ledgers, the commit records and the captured log.
 */
#include "tracecmd/hooks/commit_hooks.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <fmt/ranges.h>

#include "trace/attribution/edit.h"

#include "tracecmd/hooks/fixture_test.h"

namespace qb::tracecmd::hooks {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::WriteText;

// Each row gives a message and the text expected once s1 and s2 are added. The rows turn on where
// the trailer lands: after one blank line behind prose, directly below an existing trailer block,
// and above git's comments or the scissors line.
TEST(WithTrailerTest, Table) {
  const std::string kT = "Quillbeam-Trace-Sessions: s1, s2\n";
  // The text after the scissors line looks like a diff, so a row fails if the trailer is put below
  // the cut, where git would drop it.
  const std::string kScissors = std::string(kScissorsLine) + "\n# Do not modify\ndiff --git\n";
  struct Case {
    std::string message;
    // An empty optional means the message is to stay untouched, which differs from returning an
    // equal string: the caller then has nothing to write.
    std::optional<std::string> want;
  } const kCases[] = {
      {"", "\n\n" + kT},
      {"subject", "subject\n\n" + kT},
      {"subject\n\n\n", "subject\n\n" + kT},
      {"subject\n\nbody\n", "subject\n\nbody\n\n" + kT},
      {"subject\n\nQuillbeam-Trace-Sessions: s9\n", std::nullopt},
      {"mid Quillbeam-Trace-Sessions: x", std::nullopt},
      // A squash merge's message quotes the merged commits indented: no
      // trailer of this commit.
      {"Squashed commit of the following:\n\ncommit 1\n\n    f\n    \n    "
       "Quillbeam-Trace-Sessions: s9\n",
       "Squashed commit of the following:\n\ncommit 1\n\n    f\n    \n    "
       "Quillbeam-Trace-Sessions: s9\n\n" +
           kT},
      {"subject\n\tQuillbeam-Trace-Sessions: s9\nQuillbeam-Trace-Sessions: s8\n", std::nullopt},
      // The trailer goes above the comments git removes, as git puts its own.
      {"subject\n# comment\n" + kScissors, "subject\n\n" + kT + "# comment\n" + kScissors},
      // Into the message's trailer block, where git reads trailers.
      {"subject\n\nbody\n\nSigned-off-by: A <a@x>\n",
       "subject\n\nbody\n\nSigned-off-by: A <a@x>\n" + kT},
      {"subject\n\nCo-Authored-By: Claude <c@x>", "subject\n\nCo-Authored-By: Claude <c@x>\n" + kT},
      {"subject\n\nSigned-off-by: A <a@x>\n\n\n# Please enter\n#\n" + kScissors,
       "subject\n\nSigned-off-by: A <a@x>\n" + kT + "# Please enter\n#\n" + kScissors},
      // A title that looks like a trailer is still the title.
      {"Fix: the parser\n", "Fix: the parser\n\n" + kT},
      {"subject\n\nNote: prose\nthat goes on\n", "subject\n\nNote: prose\nthat goes on\n\n" + kT},
      {kScissors, "\n\n" + kT + kScissors},
      // Text below the scissors is the diff, not the message.
      {"subject\n" + kScissors + "+Quillbeam-Trace-Sessions: old\n",
       "subject\n\n" + kT + kScissors + "+Quillbeam-Trace-Sessions: old\n"},
  };
  for (const auto& c : kCases) {
    auto got = WithTrailer(c.message, {"s1", "s2"});
    EXPECT_EQ(got, c.want) << c.message;
    if (got) {
      // Feeding the result back with another ID shows that adding is done once: the first trailer
      // already names the key, so s3 is not added and no second trailer appears.
      EXPECT_EQ(WithTrailer(*got, {"s3"}), std::nullopt);
    }
  }
  // An ID that would break the trailer is left out; with none left nothing changes.
  EXPECT_EQ(WithTrailer("m", {"bad id"}), std::nullopt);
  // The comma separates IDs in the trailer, so "a,b" would read back as two sessions. It is
  // dropped alone, and "ok" is still written.
  EXPECT_EQ(WithTrailer("m", {"a,b", "ok"}), "m\n\nQuillbeam-Trace-Sessions: ok\n");
}

// git accepts an unambiguous prefix of a long option, so "--am" counts, while "--a" could also be
// --all or --author. "--amendment" is longer than the option and matches nothing, and after "--"
// the word is a path. The "ci" row shows that an alias does not hide the flag.
TEST(ArgsAmendTest, Table) {
  struct Case {
    std::vector<std::string> argv;
    bool want;
  } const kCases[] = {
      {{"git", "commit", "--amend", "-m", "x"}, true},
      {{"/usr/bin/git", "-c", "a=b", "ci", "--am", "--no-edit"}, true},
      {{"git", "commit", "--amen"}, true},
      {{"git", "commit", "-m", "x"}, false},
      {{"git", "commit", "--a"}, false},  // ambiguous for git
      {{"git", "commit", "--amendment"}, false},
      {{"git", "commit", "--", "--amend"}, false},
      {{"git"}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(ArgsAmend(c.argv), c.want) << fmt::format("{}", c.argv);
}

// The command word has to be found behind git's global options, some of which take the next
// argument as their value. In the "--git-dir" row the first "commit" is the folder and the second
// is the command. The row ending in "-C" has no value to skip, so the scan must stop at the end of
// the arguments and answer kUnknown.
TEST(ClassifyGitArgsTest, Table) {
  struct Case {
    std::vector<std::string> argv;
    std::string reflog_action;
    GitCommit want;
  } const kCases[] = {
      {{"git", "commit", "-m", "x"}, "", GitCommit::kNew},
      {{"/usr/bin/git", "-C", "repo", "-c", "user.name=commit", "commit"}, "", GitCommit::kNew},
      {{"git", "--git-dir", "commit", "commit", "-q"}, "", GitCommit::kNew},
      {{"git", "commit", "--amend"}, "", GitCommit::kAmend},
      // A rebase's reword: its amend is told by the arguments, a commit by the date.
      {{"/usr/lib/git-core/git", "commit", "--amend", "-e"}, "rebase (reword)", GitCommit::kAmend},
      {{"git", "commit", "-n", "-e"}, "rebase (reword)", GitCommit::kUnknown},
      {{"git", "ci", "-m", "x"}, "", GitCommit::kUnknown},  // an alias
      {{"git", "merge", "--no-ff", "feature"}, "", GitCommit::kUnknown},
      {{"git", "-C"}, "", GitCommit::kUnknown},
      {{"git"}, "", GitCommit::kUnknown},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ClassifyGitArgs(c.argv, c.reflog_action), c.want)
        << fmt::format("{} {}", c.argv, c.reflog_action);
  }
}

// No holds function is passed, so each pending file tells nothing and the time of the edit alone
// decides. For "a" s2 wins with 5 against 4, for "b" s1 wins with 2 against 1, and for "c" both
// have 3, so the smaller ID takes it.
TEST(MatchSessionsToFilesTest, LaterEditWinsTiesGoToSmallerID) {
  auto at = [](int s) { return base::TimePoint(std::chrono::seconds(1700000000 + s)); };
  // Only the pending times are filled in; the ledgers carry no open lines.
  auto ledger = [](std::string id, std::map<std::string, base::TimePoint> files) {
    trace::state::AILineAttribution a;
    a.session_id = std::move(id);
    for (auto& [f, t] : files) a.pending[f] = {.at = t};
    return a;
  };
  std::vector<trace::state::AILineAttribution> ledgers = {
      ledger("s2", {{"a", at(5)}, {"b", at(1)}, {"c", at(3)}}),
      ledger("s1", {{"a", at(4)}, {"b", at(2)}, {"c", at(3)}}),
      ledger("s3", {{"z", at(9)}}),
  };
  EXPECT_EQ(MatchSessionsToFiles(ledgers, {"a"}), std::vector<std::string>{"s2"});
  EXPECT_EQ(MatchSessionsToFiles(ledgers, {"b"}), std::vector<std::string>{"s1"});
  EXPECT_EQ(MatchSessionsToFiles(ledgers, {"c"}), std::vector<std::string>{"s1"});
  // The owner of "a" is s2 and that of "b" is s1, yet s1 comes first: the result is sorted by ID,
  // not by file. "x" is pending nowhere and adds nobody.
  EXPECT_EQ(MatchSessionsToFiles(ledgers, {"a", "b", "x"}), (std::vector<std::string>{"s1", "s2"}));
  // In the first order s1 stood behind s2, so a rule that lets the later ledger win a tie would
  // also have given s1. Turning the list round rules that out: the answer must not depend on the
  // order of the ledgers.
  std::reverse(ledgers.begin(), ledgers.end());
  EXPECT_EQ(MatchSessionsToFiles(ledgers, {"c"}), std::vector<std::string>{"s1"});
  EXPECT_TRUE(MatchSessionsToFiles(ledgers, {"nothing"}).empty());
}

// Every session whose lines a file holds is named; the latest edit
// decides only among the sessions with nothing to tell.
TEST(MatchSessionsToFilesTest, EverySessionWhoseLinesTheFileHolds) {
  auto at = [](int s) { return base::TimePoint(std::chrono::seconds(1700000000 + s)); };
  std::vector<trace::state::AILineAttribution> ledgers(4);
  const char* ids[] = {"claude", "codex", "mover", "stale"};
  // The edit times rise with the index, from 0 for claude to 3 for stale. The latest editor is
  // thus stale, which would win wherever the choice went by time without regard to what the commit
  // holds.
  for (size_t i = 0; i < ledgers.size(); ++i) {
    ledgers[i].session_id = ids[i];
    ledgers[i].pending["m.py"] = {.at = at(int(i))};
  }
  struct Case {
    const char* name;
    std::map<std::string, Holding> holding;  // by session; kNone when absent
    std::vector<std::string> want;
  } const kCases[] = {
      {"two writers of one file",
       {{"claude", Holding::kLines}, {"codex", Holding::kLines}},
       {"claude", "codex"}},
      {"a later session with nothing to tell",
       {{"claude", Holding::kLines}, {"mover", Holding::kUntold}},
       {"claude"}},
      {"only untold: the latest",
       {{"claude", Holding::kUntold}, {"mover", Holding::kUntold}},
       {"mover"}},
      {"lines the commit does not hold", {{"stale", Holding::kNone}}, {}},
  };
  for (const Case& c : kCases) {
    // A session that a row leaves out counts as kNone, not kUntold. With kUntold, stale at time 3
    // would beat mover at time 2 in the row that expects mover.
    auto holds = [&](const trace::state::AILineAttribution& l, const std::string&) {
      auto it = c.holding.find(l.session_id);
      return it == c.holding.end() ? Holding::kNone : it->second;
    };
    EXPECT_EQ(MatchSessionsToFiles(ledgers, {"m.py"}, holds), c.want) << c.name;
  }
}

// Added lines are compared with the open added lines and removed lines with the open removed ones,
// never across: "mine" is open as added, so a change that removes it gives kNone.
TEST(HoldsOpenLinesTest, LinesBlankLinesAndNone) {
  using trace::attribution::Fingerprint;
  trace::state::OpenLines open;
  open.added.Add(Fingerprint("mine"));
  // A blank line is open here on purpose. It matches the change in the third row and still yields
  // only kUntold, because a blank line could be anybody's.
  open.added.Add(Fingerprint(""));
  open.removed.Add(Fingerprint("erased"));
  struct Case {
    const char* name;
    std::vector<std::string> added, removed;
    Holding want;
  } const kCases[] = {
      {"an open line", {Fingerprint("mine")}, {}, Holding::kLines},
      {"an erased line", {}, {Fingerprint("erased")}, Holding::kLines},
      {"a blank line alone", {Fingerprint("")}, {}, Holding::kUntold},
      {"lines of others", {Fingerprint("other")}, {Fingerprint("mine")}, Holding::kNone},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(HoldsOpenLines(&open, c.added, c.removed), c.want) << c.name;
  // A null pointer stands for a session without open lines in the file. That is kUntold rather
  // than kNone, so the session can still be chosen by its latest edit.
  EXPECT_EQ(HoldsOpenLines(nullptr, {Fingerprint("mine")}, {}), Holding::kUntold);
}

// The inputs are unsorted and share "a", so the result shows both the ordering and the removal of
// duplicates.
TEST(MergeSessionIDsTest, SortedUnion) {
  EXPECT_EQ(MergeSessionIDs({"b", "a"}, {"c", "a"}), (std::vector<std::string>{"a", "b", "c"}));
}

// Five lines give three pairs: further fields are ignored, the empty line and the one with a
// single word are skipped, leading blanks and tabs separate like spaces, and the last line needs
// no newline.
TEST(ReadRewriteListTest, Lines) {
  std::istringstream in("a1 b1 extra\n\none\n  a2\tb2\na3 b3");
  auto list = ReadRewriteList(in);
  ASSERT_TRUE(list);
  // The size must hold before the elements are indexed below; an EXPECT would go on and read past
  // the end.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].old_sha, "a2");
  EXPECT_EQ((*list)[1].new_sha, "b2");
  EXPECT_EQ((*list)[2].new_sha, "b3");
  // 70000 characters exceed the limit of 64 KiB, which is 65536. The whole read fails instead of
  // yielding a pair with a cut SHA.
  std::istringstream long_line(std::string(70000, 'a') + " b\n");
  EXPECT_FALSE(ReadRewriteList(long_line));
}

// Gives each test a fresh repository with one commit, whose README holds "hello", and makes it the
// current directory.
class CommitHookTest : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    repo_ = InitRepo("repo");
    WriteText(repo_ / "README", "hello\n");
    head_ = CommitAll(repo_, "init");
    // The handlers are passed no repository path and work on the one around the current directory,
    // so this has to come before any of them is called.
    Chdir(repo_);
  }
  fs::path repo_;
  // SHA of the first commit; the merge test returns to it between its rows.
  std::string head_;
};

// Three things must hold at once: the date starts with "@", its seconds equal HEAD's author time,
// and it is more than two seconds old. Row two fails on age alone, at one second, row three on a
// time one second off, and row four on the lacking "@". Digits followed by a letter, or no digits,
// do not count as a time.
TEST_F(CommitHookTest, AmendIsHeadsSecondAndOlderThanTwoSeconds) {
  auto client = trace::git::NewGitClient();
  // %at prints the author date as Unix seconds, the same unit as in the variable, so the rows are
  // built from the real HEAD.
  int64_t head_time = std::stoll(Git(repo_, {"log", "-1", "--format=%at"}));
  auto now = [](int64_t s) { return base::TimePoint(std::chrono::seconds(s)); };
  struct Case {
    std::string env;
    int64_t now;
    bool want;
  } const kCases[] = {
      {"@" + std::to_string(head_time) + " +0200", head_time + 5, true},
      {"@" + std::to_string(head_time) + " +0200", head_time + 1, false},
      {"@" + std::to_string(head_time + 1) + " +0200", head_time + 5, false},
      {std::to_string(head_time) + " +0200", head_time + 5, false},
      {"@12x +0200", head_time + 5, false},
      {"@", head_time + 5, false},
  };
  for (const auto& c : kCases) {
    SetEnv("GIT_AUTHOR_DATE", c.env);
    EXPECT_EQ(IsAmendOfHead(*client, repo_, now(c.now)), c.want) << c.env << " @" << c.now;
  }
  // With no date in the environment there is nothing to compare with HEAD, and the commit is taken
  // as new.
  UnsetEnv("GIT_AUTHOR_DATE");
  EXPECT_FALSE(IsAmendOfHead(*client, repo_, now(head_time + 5)));
}

// One message goes through the hook twice. While s1 has only other.txt pending, it stays as it is
// down to its trailing blank lines; once s1 has mine.txt pending too, those lines shrink to one
// and the trailer follows.
TEST_F(CommitHookTest, MessageLeftAloneWithoutOwnedFiles) {
  trace::state::Store store = StoreOf(repo_);
  // The empty list of ranges still makes the file pending for s1, though it gives no lines to
  // recognise in a commit.
  ASSERT_TRUE(store.RecordLineRanges("s1", "other.txt", {}));
  WriteText(repo_ / "mine.txt", "x\n");
  Git(repo_, {"add", "mine.txt"});
  WriteText(repo_ / "msg", "subject\n\n\n");
  testing::LogLines log;
  ASSERT_TRUE(HandleCommitMsgHook(base::Context::Background(), repo_ / "msg", log.Logger()));
  EXPECT_EQ(ReadText(repo_ / "msg"), "subject\n\n\n") << log.All();
  ASSERT_TRUE(store.RecordLineRanges("s1", "mine.txt", {}));
  ASSERT_TRUE(HandleCommitMsgHook(base::Context::Background(), repo_ / "msg", log.Logger()));
  EXPECT_EQ(ReadText(repo_ / "msg"), "subject\n\nQuillbeam-Trace-Sessions: s1\n") << log.All();
}

// The commit that concludes a merge names the sessions whose open lines
// the merge adds beyond both parents, and no session for lines that one of
// the parents already holds.
TEST_F(CommitHookTest, MergeInProgressNamesTheResolutionsSessions) {
  struct Case {
    const char* name;
    std::string theirs;  // README at the merged commit
    std::string staged;  // README as the merge resolves it
    const char* want;
  } const kCases[] = {
      {"the session's line beyond both", "theirs\n", "resolved\n",
       "Merge\n\nQuillbeam-Trace-Sessions: s1\n"},
      {"the session's line from the merged commit", "resolved\n", "resolved\n", "Merge\n"},
      {"a person's line beyond both", "theirs\n", "a person's\n", "Merge\n"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    // The branches outlast the reset at the end of each round, and "checkout -b" refuses a name
    // that exists, so each row gets its own.
    const std::string branch = "m" + std::to_string(++n);
    Git(repo_, {"checkout", "-q", "-b", branch, head_});
    WriteText(repo_ / "README", c.theirs);
    std::string theirs = CommitAll(repo_, "theirs");
    // HEAD goes back to the first commit, which becomes the first parent, with "hello" in README.
    // The commit just made on the branch serves as the second.
    Git(repo_, {"checkout", "-q", "--detach", head_});
    trace::state::Store store = StoreOf(repo_);
    ASSERT_TRUE(store.RecordEdit(
        "s1", "README",
        {.lines = {{trace::attribution::Fingerprint("resolved")}, {}}, .added_count = 1}));
    // Writing MERGE_HEAD by hand puts git in the middle of a merge. A real merge would just
    // fast-forward here, as the other commit is a direct child of HEAD.
    WriteText(repo_ / ".git/MERGE_HEAD", theirs + "\n");
    WriteText(repo_ / "README", c.staged);
    Git(repo_, {"add", "README"});
    WriteText(repo_ / "msg", "Merge\n");
    testing::LogLines log;
    ASSERT_TRUE(HandleCommitMsgHook(base::Context::Background(), repo_ / "msg", log.Logger()));
    EXPECT_EQ(ReadText(repo_ / "msg"), c.want) << c.name << "\n" << log.All();
    fs::remove(repo_ / ".git/MERGE_HEAD");
    Git(repo_, {"reset", "-q", "--hard", head_});
    // The commit-msg hook settles nothing, so the edit would still be open in the next row if the
    // store were kept.
    fs::remove_all(store.TraceDir());
  }
}

// Covers each of the three handlers. They all have to return success, so the log is the place
// where the failure shows.
TEST_F(CommitHookTest, FailuresNeverFailTheHook) {
  testing::LogLines log;
  // A regular file at this path keeps the store from using a folder there, which makes the
  // post-commit run below log a failure.
  WriteText(repo_ / ".git/quillbeam-trace", "a file");
  ASSERT_TRUE(HandleCommitMsgHook(base::Context::Background(), repo_ / "missing", log.Logger()));
  ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  // A hundred NUL bytes without a blank or a newline form a single word, so the list holds no pair
  // of SHAs.
  std::istringstream garbage(std::string(100, '\0'));
  ASSERT_TRUE(HandlePostRewriteHook(log.Logger(), garbage));
  EXPECT_TRUE(log.Has("post-commit hook failed")) << log.All();
  fs::create_directories(root() / "plain");
  // Leaves the repository, so the handler finds none around the current directory.
  Chdir(root() / "plain");
  ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  EXPECT_TRUE(log.Has("not a git repository")) << log.All();
}

// git shows a hook's standard error: a commit the store cannot record is
// said there, since its lines will not be attested.
TEST_F(CommitHookTest, PostCommitSaysWhenTheStoreCannotRecordTheCommit) {
  trace::state::Store store = StoreOf(repo_);
  WriteText(repo_ / "a.txt", "one\n");
  ASSERT_TRUE(store.RecordLineRanges("s1", "a.txt", {}));
  const fs::path commits = store.TraceDir() / "commits";
  // The folder is made in advance because it has to exist before it can be made unwritable.
  fs::create_directories(commits);
  CommitAll(repo_, "add a");
  testing::LogLines log;
  {
    // The inner scope ends the block on the folder as soon as the hook has run, before the records
    // are read back below.
    testing::Unwritable blocked(commits);
    // Without the block the commit would simply be recorded and the checks below would not apply,
    // so the test is skipped with the reason given.
    if (!blocked.skipped.empty()) GTEST_SKIP() << blocked.skipped;
    ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  }
  EXPECT_TRUE(log.Has("the trace store cannot be written: this commit is not recorded"))
      << log.All();
  EXPECT_FALSE(log.Has("commit record saved")) << log.All();
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
}

TEST_F(CommitHookTest, PostCommitRecordsAndSettles) {
  trace::state::Store store = StoreOf(repo_);
  WriteText(repo_ / "a.txt", "one\ntwo\n");
  trace::state::EditRecord e;
  e.lines.added = {};
  ASSERT_TRUE(store.RecordLineRanges("s1", "a.txt", {}));
  // The message has no trailer, so the hook has to find s1 through its pending file.
  std::string sha = CommitAll(repo_, "add a");
  testing::LogLines log;
  ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u) << log.All();
  EXPECT_EQ((*records)[0].sha, sha);
  EXPECT_EQ((*records)[0].message, "add a");
  EXPECT_EQ((*records)[0].session_ids, std::vector<std::string>{"s1"});
  // The committed file is no longer pending for s1, so a later commit of it will not name the
  // session on account of this edit.
  EXPECT_FALSE(store.LoadAILineAttribution("s1").pending.contains("a.txt"));
  EXPECT_TRUE(log.Has("commit record saved"));
}

// The entries post-commit appends: per session, one per committed file it
// has pending, with the lines the commit took up (all open lines of a file
// whose work tree is as committed, else those the work tree lost), whether
// the IDs come from the trailer or from the files the sessions edited last.
TEST_F(CommitHookTest, PostCommitSettlesTheCommittedLinesOfEachSession) {
  trace::state::Store store = StoreOf(repo_);
  // Takes the lines by value, so callers can pass plain text and get the fingerprints back in the
  // same vector.
  auto fps = [](std::vector<std::string> lines) {
    for (auto& l : lines) l = trace::attribution::Fingerprint(l);
    return lines;
  };
  // The times are fixed because the ledger entries are compared byte for byte further down.
  const base::TimePoint t1{std::chrono::seconds(1700000000)}, t2 = t1 + std::chrono::seconds(100);
  auto edit = [&](const std::string& sid, const std::string& file, std::vector<std::string> lines,
                  base::TimePoint at) {
    // Counted before the call below moves the lines away; read afterwards, the size could be 0.
    int64_t n = int64_t(lines.size());
    return store.RecordEditAt(sid, file, {.lines = {fps(std::move(lines)), {}}, .added_count = n},
                              at);
  };
  // The order of these calls sets the sequence numbers expected later: in the ledger of s1 a.txt
  // is entry 1 and b.txt entry 2, in that of s2 a.txt is 1 and d.txt 2. "stale" is never written
  // to a.txt, yet it is settled, because that file's work tree equals the commit.
  ASSERT_TRUE(edit("s1", "a.txt", {"one", "two", "stale"}, t1));
  ASSERT_TRUE(edit("s1", "b.txt", {"x", "kept"}, t1));
  ASSERT_TRUE(edit("s2", "a.txt", {"three"}, t2));
  ASSERT_TRUE(edit("s2", "d.txt", {"d1"}, t2));
  WriteText(repo_ / "a.txt", "one\ntwo\nthree\n");
  WriteText(repo_ / "b.txt", "x\n");
  // No session has c.txt pending, so it is committed without leaving an entry in either ledger.
  WriteText(repo_ / "c.txt", "c\n");
  WriteText(repo_ / "d.txt", "d1\n");
  std::string sha = CommitAll(repo_, "work\n\nQuillbeam-Trace-Sessions: s1, s2");
  // Changed after the commit and before the hook, b.txt now has "kept" in the work tree only. Of
  // the open lines of s1 there, "x" is settled and "kept" stays open for the next commit.
  WriteText(repo_ / "b.txt", "x\nkept\n");
  auto size_of = [&](const std::string& sid) { return ReadText(store.LedgerPath(sid)).size(); };
  // Entries are added at the end of the ledger, so the text beyond the length noted earlier is
  // just what the hook wrote.
  auto appended = [&](const std::string& sid, size_t from) {
    return ReadText(store.LedgerPath(sid)).substr(from);
  };
  // Builds the expected entry. Its time and sequence number are those of the edit being settled,
  // not of the hook's run, which is what makes the text predictable.
  auto consumed = [&](const std::string& sid, const std::string& file, int64_t seq,
                      base::TimePoint at, const std::string& by, std::vector<std::string> lines) {
    return trace::state::EncodeLedgerEntry({.session_id = sid,
                                            .file = file,
                                            .recorded_at = trace::state::LedgerTimestamp(at),
                                            .consumed_by = by,
                                            .consumed_seq = seq,
                                            .has_settled = true,
                                            .settled = {fps(std::move(lines)), {}}});
  };
  // Noted after the edits and before the hook, so that the edits themselves do not count as
  // appended.
  size_t s1_from = size_of("s1"), s2_from = size_of("s2");
  testing::LogLines log;
  ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  EXPECT_EQ(appended("s1", s1_from), consumed("s1", "a.txt", 1, t1, sha, {"one", "two", "stale"}) +
                                         consumed("s1", "b.txt", 2, t1, sha, {"x"}))
      << log.All();
  EXPECT_EQ(appended("s2", s2_from), consumed("s2", "a.txt", 1, t2, sha, {"three"}) +
                                         consumed("s2", "d.txt", 2, t2, sha, {"d1"}));

  // Without a trailer each committed file's last editor is named: s1 for
  // the rest of b.txt, s2 for e.txt, which s1 edited before. Both settle
  // their lines of both files.
  const base::TimePoint t3 = t2 + std::chrono::seconds(100);
  ASSERT_TRUE(edit("s1", "e.txt", {"e0"}, t1));
  ASSERT_TRUE(edit("s2", "e.txt", {"e1"}, t3));
  WriteText(repo_ / "e.txt", "e1\n");
  // This commit takes in the rest of b.txt, "kept", along with e.txt.
  std::string sha2 = CommitAll(repo_, "more");
  s1_from = size_of("s1");
  s2_from = size_of("s2");
  ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  // The entry for b.txt still points to edit 2 but lists only "kept", as "x" was settled before.
  // The edit of e.txt is number 5, since two edits and two settling entries precede it. "e0" is
  // not in the commit, but e.txt is as committed, so it is settled too.
  EXPECT_EQ(appended("s1", s1_from), consumed("s1", "b.txt", 2, t1, sha2, {"kept"}) +
                                         consumed("s1", "e.txt", 5, t1, sha2, {"e0"}));
  EXPECT_EQ(appended("s2", s2_from), consumed("s2", "e.txt", 5, t3, sha2, {"e1"}));
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  std::map<std::string, std::vector<std::string>> ids;
  // Keyed by SHA, so the checks do not rely on the order in which the records are loaded.
  for (const auto& r : *records) ids[r.sha] = r.session_ids;
  EXPECT_EQ(ids[sha], (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(ids[sha2], (std::vector<std::string>{"s1", "s2"}));
}

// A session's lines that a commit the hooks never saw took up stay open and
// pending: a later commit of the same file that does not hold them names no
// session, at commit-msg or post-commit, and leaves them pending; one that
// holds a line of the session names it.
TEST_F(CommitHookTest, ACommitNamesOnlySessionsWhoseLinesItHolds) {
  trace::state::Store store = StoreOf(repo_);
  auto edit = [&](const std::string& line) {
    return store.RecordEdit(
        "s1", "a.txt", {.lines = {{trace::attribution::Fingerprint(line)}, {}}, .added_count = 1});
  };
  ASSERT_TRUE(edit("ai one"));
  WriteText(repo_ / "a.txt", "ai one\n");
  CommitAll(repo_, "unseen");  // no hook ran
  // Against HEAD this change adds only "human"; "ai one" is in the file but not in the change, so
  // it must not bring in s1.
  WriteText(repo_ / "a.txt", "ai one\nhuman\n");
  Git(repo_, {"add", "a.txt"});
  WriteText(repo_ / "msg", "human\n");
  testing::LogLines log;
  ASSERT_TRUE(HandleCommitMsgHook(base::Context::Background(), repo_ / "msg", log.Logger()));
  EXPECT_EQ(ReadText(repo_ / "msg"), "human\n") << log.All();
  std::string sha = CommitAll(repo_, "human");
  ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // The commit is still recorded, with an empty list of sessions.
  EXPECT_TRUE((*records)[0].session_ids.empty()) << log.All();
  EXPECT_TRUE(store.LoadAILineAttribution("s1").pending.contains("a.txt"));

  ASSERT_TRUE(edit("ai two"));
  WriteText(repo_ / "a.txt", "ai one\nhuman\nai two\n");
  Git(repo_, {"add", "a.txt"});
  // The message file can be used again because the first run left it unchanged, without a trailer
  // that would stop this one.
  ASSERT_TRUE(HandleCommitMsgHook(base::Context::Background(), repo_ / "msg", log.Logger()));
  EXPECT_EQ(ReadText(repo_ / "msg"), "human\n\nQuillbeam-Trace-Sessions: s1\n") << log.All();
  // Without the trailer post-commit names it as well, and settles its lines.
  sha = CommitAll(repo_, "both");
  ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& r : *records) ids[r.sha] = r.session_ids;
  EXPECT_EQ(ids[sha], std::vector<std::string>{"s1"});
  // "ai one" came in with the earlier commit, but the file is now as committed, so it is settled
  // along with "ai two" and nothing keeps a.txt pending.
  EXPECT_FALSE(store.LoadAILineAttribution("s1").pending.contains("a.txt"));
}

// A merge commit gets no record, whether or not a ledger makes the hook
// read the commit's files along with HEAD.
TEST_F(CommitHookTest, PostCommitSkipsMerges) {
  for (bool ledger : {false, true}) {
    std::string branch = ledger ? "with-ledger" : "without";
    if (ledger) {
      // README is not touched by the merge, so s1 has a pending file but no share in this commit.
      ASSERT_TRUE(StoreOf(repo_).RecordLineRanges("s1", "README", {}));
    }
    Git(repo_, {"checkout", "-q", "-b", branch});
    WriteText(repo_ / (branch + ".txt"), "x\n");
    // The trailer belongs to the commit on the side branch; it must not make the merge count as
    // work of s1.
    CommitAll(repo_, "side\n\nQuillbeam-Trace-Sessions: s1");
    Git(repo_, {"checkout", "-q", "main"});
    // main has no commit of its own since the branch began, so without --no-ff git would
    // fast-forward and make no merge commit at all.
    Git(repo_, {"merge", "-q", "--no-ff", "--no-edit", branch});
    std::string merge = Git(repo_, {"rev-parse", "HEAD"});
    testing::LogLines log;
    ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
    EXPECT_TRUE(log.Has("merge commit, skipping record")) << branch << "\n" << log.All();
    auto records = StoreOf(repo_).LoadAllCommitRecords();
    ASSERT_TRUE(records);
    for (const auto& r : *records) EXPECT_NE(r.sha, merge) << branch;
  }
}

// A merge made without the commit-msg hook: the session whose open lines
// the merge adds beyond its parents is found from them, recorded, and its
// lines settled.
TEST_F(CommitHookTest, PostCommitRecordsAMergeByItsOwnLines) {
  Git(repo_, {"checkout", "-q", "-b", "side"});
  WriteText(repo_ / "README", "theirs\n");
  CommitAll(repo_, "theirs");
  Git(repo_, {"checkout", "-q", "main"});
  WriteText(repo_ / "README", "ours\n");
  CommitAll(repo_, "ours");
  // Both branches changed the same line of README, so the merge stops at a conflict with a
  // non-zero exit. MERGE_HEAD stays behind, and the commit made below concludes the merge with two
  // parents.
  RunIn(repo_, {"git", "merge", "-q", "side"});
  trace::state::Store store = StoreOf(repo_);
  ASSERT_TRUE(store.RecordEdit(
      "s1", "README",
      {.lines = {{trace::attribution::Fingerprint("resolved")}, {}}, .added_count = 1}));
  // "resolved" is in neither parent, which holds "ours" or "theirs", so the line can only come
  // from the merge itself.
  WriteText(repo_ / "README", "resolved\n");
  std::string merge = CommitAll(repo_, "merge side");
  testing::LogLines log;
  ASSERT_TRUE(HandlePostCommitHook(base::Context::Background(), log.Logger()));
  auto records = store.LoadAllCommitRecords();
  ASSERT_TRUE(records);
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& r : *records) ids[r.sha] = r.session_ids;
  EXPECT_EQ(ids[merge], std::vector<std::string>{"s1"}) << log.All();
  EXPECT_FALSE(store.LoadAILineAttribution("s1").pending.contains("README")) << log.All();
}

// An amend with nothing staged keeps HEAD's trailer IDs, with or without
// ledgers; a ledger folder that cannot be read stops the hook.
TEST_F(CommitHookTest, AmendWithNothingStagedKeepsHeadsSessions) {
  // The commit below takes this as its author date, and the hook then sees the same date in its
  // environment. Equal to HEAD's and long past, it marks the commit being made as an amend.
  SetEnv("GIT_AUTHOR_DATE", "@1700000000 +0000");
  CommitAll(repo_, "old\n\nQuillbeam-Trace-Sessions: s2, s1");
  trace::state::Store store = StoreOf(repo_);
  // The rows build on each other and must run in this order: the second adds a ledger, and the
  // third replaces the folder that holds it with a file.
  struct Case {
    std::string name, want;
  } const kCases[] = {
      {"no ledger", "new subject\n\nQuillbeam-Trace-Sessions: s1, s2\n"},
      {"a ledger of another file", "new subject\n\nQuillbeam-Trace-Sessions: s1, s2\n"},
      {"ledgers in a file", "new subject\n"},
  };
  for (const auto& c : kCases) {
    if (c.name == "a ledger of another file") {
      // s3 gets a ledger, but its file is not part of the commit, so the trailer still names just
      // HEAD's sessions, sorted from "s2, s1" to "s1, s2".
      ASSERT_TRUE(store.RecordLineRanges("s3", "elsewhere.txt", {}));
    } else if (c.name == "ledgers in a file") {
      fs::remove_all(store.TraceDir() / "ai-lines");
      // With a file in place of the ledger folder, reading the ledgers fails. The message then
      // stays as it is, without even the IDs HEAD already names, and the hook still returns
      // success.
      WriteText(store.TraceDir() / "ai-lines", "not a folder");
    }
    // Written anew for each row, since a trailer left by the row before would keep the hook from
    // changing anything.
    WriteText(repo_ / "msg", "new subject\n");
    testing::LogLines log;
    ASSERT_TRUE(HandleCommitMsgHook(base::Context::Background(), repo_ / "msg", log.Logger()));
    EXPECT_EQ(ReadText(repo_ / "msg"), c.want) << c.name << "\n" << log.All();
  }
}

}  // namespace
}  // namespace qb::tracecmd::hooks
