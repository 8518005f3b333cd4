// The executable client on repositories made by git in the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "trace/git/blob_reader.h"
#include "trace/git/client.h"
#include "trace/git/repo_fixture_test.h"
#include "trace/git/run.h"

namespace qb::trace::git {
namespace {

using testing::GitFixture;
using testing::WriteText;
namespace fs = std::filesystem;

class ExecClientTest : public GitFixture {
 protected:
  // Each call names its repository, so this one client can serve several repositories within a
  // test. GoogleTest builds a new fixture object, and so a new client, for each test.
  ExecClient client;
};

TEST_F(ExecClientTest, ContextAndBaseBranch) {
  auto repo = Init("ctx");
  std::string c1 = Commit(repo, {{"a.txt", "a\n"}}, "one");
  auto ctx = client.Context(repo.string());
  EXPECT_EQ(ctx.repository, "");
  EXPECT_EQ(ctx.branch, "main");
  EXPECT_EQ(ctx.work_dir, repo.string());
  // With no remote-tracking ref there is no base to find, and the answer is an empty string, not
  // an error.
  EXPECT_EQ(DetectBaseBranch(repo.string()), "");
  // Without a base the branch is everything reachable from HEAD.
  std::string c2 = Commit(repo, {{"b.txt", "b\n"}}, "two");
  // The order is part of the check: newest commit first. CodeChanges below treats the missing base
  // differently and reports no files, although the branch has two commits.
  EXPECT_EQ(*client.BranchCommitSHAs(repo.string()), (std::vector<std::string>{c2, c1}));
  EXPECT_EQ(client.CodeChanges(repo.string()).files.size(), 0u);

  // Writing the ref by hand stands in for a fetch. With the base at c1, that commit no longer
  // belongs to the branch, so only c2 and its b.txt are left.
  Git(repo, {"update-ref", "refs/remotes/origin/master", c1});
  EXPECT_EQ(DetectBaseBranch(repo.string()), "origin/master");
  EXPECT_EQ(*client.BranchCommitSHAs(repo.string()), std::vector<std::string>{c2});
  auto changes = client.CodeChanges(repo.string());
  ASSERT_EQ(changes.files.size(), 1u);
  EXPECT_EQ(changes.files[0].path, "b.txt");
  // Once origin/HEAD exists it decides the base, and the answer takes its full target name instead
  // of the short "origin/master".
  Git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/master"});
  EXPECT_EQ(DetectBaseBranch(repo.string()), "refs/remotes/origin/master");

  // On a detached HEAD there is no branch name, and the context reports the word "HEAD" in its
  // place.
  Git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(client.Context(repo.string()).branch, "HEAD");
  // This only writes configuration; nothing contacts the URL.
  Git(repo, {"remote", "add", "origin", "https://example.com/r.git"});
  EXPECT_EQ(client.Context(repo.string()).repository, "https://example.com/r.git");
}

TEST_F(ExecClientTest, SummariesOfCommits) {
  auto repo = Init("sum");
  // The NUL byte makes git treat logo.bin as binary. The explicit length 3 is needed because a
  // string built from the bare literal would end at that first NUL.
  std::string root =
      Commit(repo, {{"keep.txt", "1\n2\n"}, {"logo.bin", std::string("\0\1\2", 3)}}, "root");
  std::string c2 = Commit(repo, {{"new.txt", "x\n"}, {"keep.txt", "1\n2\n3\n"}}, "add");
  std::string c3 = Commit(repo, {{"new.txt", "x\ny\n"}}, "edit");
  Git(repo, {"mv", "keep.txt", "kept.txt"});
  std::string c4 = Commit(repo, {}, "move");

  // A root commit has no parent, so its whole content counts as created. For the binary file
  // numstat prints dashes instead of counts, which must come out as 0 lines.
  auto all = client.CodeChangesForCommits(repo.string(), {root});
  ASSERT_EQ(all.files.size(), 2u);
  for (const auto& f : all.files) EXPECT_EQ(f.status, "created") << f.path;
  EXPECT_EQ(all.files[0].path, "keep.txt");
  EXPECT_EQ(all.files[1].lines_added, 0);  // binary

  // Several commits fold into one status per path. new.txt is created in c2 and edited in c3 and
  // stays "created"; kept.txt counts as renamed, not created, hence one created file. The two
  // names that are no revision add nothing and do not spoil the rest.
  auto folded = client.CodeChangesForCommits(repo.string(), {c2, c3, c4, "not-a-rev", "--all"});
  std::map<std::string, std::string> status;
  for (const auto& f : folded.files) status[f.path] = f.status;
  EXPECT_EQ(status["new.txt"], "created");
  EXPECT_EQ(status["kept.txt"], "renamed");
  EXPECT_EQ(folded.files_created, 1);

  // A range that begins at the root, which has no parent to compare with, gives no files.
  EXPECT_EQ(client.CodeChangesForRange(repo.string(), root, c2).files.size(), 0u);
  // The first commit belongs to the range. From the state before c2 to c3, keep.txt gains 1 line
  // and new.txt has 2, which makes 3; a plain diff of c2 against c3 would show only 1.
  auto range = client.CodeChangesForRange(repo.string(), c2, c3);
  EXPECT_EQ(range.lines_added, 3);
  EXPECT_EQ(client.CodeChangesForCommits(repo.string(), {}).files.size(), 0u);
}

// The summary as one pair of git runs per commit gives it: the parent (the
// empty tree for a root commit or a name git cannot resolve), then
// numstat and name-status of parent..commit.
std::string OneByOneSummary(const fs::path& repo, const std::vector<std::string>& shas) {
  // A failed run and a run without output both end as an empty string, and the code below relies
  // on that. Trimming drops the newline after the hash, so the hash can be put straight into a
  // range.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = base::RunProcess({.argv = args, .cwd = repo.string()});
    return r && r->exit_code == 0 ? TrimSpace(r->stdout_text) : std::string();
  };
  session::CodeChanges total;
  std::map<std::string, FileAgg> agg;
  for (const auto& sha : shas) {
    // Names that fail this check never reach git, where one such as "--all" would be read as an
    // option.
    if (!ValidRevision(sha)) continue;
    // The caret means the first parent, so a merge is measured against the branch it was merged
    // into. For an annotated tag git follows the tag to its commit first.
    std::string parent = git({"rev-parse", "--verify", "--quiet", sha + "^"});
    // For a root commit this makes every file an addition. For a name git cannot resolve, the two
    // diffs below fail as well, give empty text and so add nothing.
    if (parent.empty()) parent = std::string(kEmptyTreeSHA1);
    std::string range = parent + ".." + sha;
    // Both listings are needed over the same range: numstat has the line counts but no status,
    // name-status has the status but no counts.
    AddCommitStats(
        total, agg,
        ParseDiffStats(git({"diff", "--no-color", "--no-textconv", "--numstat", range}),
                       git({"diff", "--no-color", "--no-textconv", "--name-status", range})));
  }
  // agg gathers the files across all commits, so this has to run after the loop and before total
  // is printed.
  FinalizeAggregatedFiles(total, agg);
  std::string out = fmt::format("{} {} {} +{} -{}\n", total.files_created, total.files_modified,
                                total.files_deleted, total.lines_added, total.lines_removed);
  for (const auto& f : total.files)
    out += fmt::format("{} {} +{} -{}\n", f.path, f.status, f.lines_added, f.lines_removed);
  return out;
}

// The text must have exactly the format that OneByOneSummary builds, since the two strings are
// compared whole. A change to one format needs the same change in the other. File order counts
// too.
std::string Summary(const session::CodeChanges& c) {
  std::string out = fmt::format("{} {} {} +{} -{}\n", c.files_created, c.files_modified,
                                c.files_deleted, c.lines_added, c.lines_removed);
  for (const auto& f : c.files)
    out += fmt::format("{} {} +{} -{}\n", f.path, f.status, f.lines_added, f.lines_removed);
  return out;
}

TEST_F(ExecClientTest, SummaryOfManyCommitsIsTheSumOfOneCommitDiffs) {
  auto repo = Init("many");
  std::string body;
  // Twenty lines keep the moved file similar enough for git to see a rename even though the same
  // commit adds a line.
  for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
  // The accented name is there because git by default prints such paths quoted, with escaped
  // bytes.
  std::string root = Commit(
      repo, {{"a.txt", body}, {"logo.bin", std::string("\0\1", 2)}, {"caf\xc3\xa9.txt", "x\n"}},
      "root");
  Git(repo, {"mv", "a.txt", "b.txt"});
  std::string moved = Commit(repo, {{"b.txt", body + "more\n"}}, "move");
  // The side branch starts at the root while main already holds the move, so the merge below
  // cannot fast-forward and makes a real commit with two parents.
  Git(repo, {"checkout", "-q", "-b", "side", root});
  std::string side = Commit(repo, {{"side.txt", "s\n"}, {"logo.bin", ""}}, "side");
  Git(repo, {"checkout", "-q", "main"});
  Git(repo, {"merge", "-q", "--no-edit", "side"});
  std::string merge = Git(repo, {"rev-parse", "HEAD"});
  std::string empty = Commit(repo, {}, "empty");
  // An annotated tag is an object of its own, so rev-parse gives the hash of the tag and not of
  // the commit. The client has to follow it to the commit.
  Git(repo, {"tag", "-a", "-m", "t", "v1", moved});
  std::string tag = Git(repo, {"rev-parse", "v1"});
  struct Case {
    const char* name;
    std::vector<std::string> shas;
  };
  // The reference loop does not drop repeats, so in the second case the merge is counted twice and
  // the client must do the same. The order of the names is also varied, because folding statuses
  // may depend on it.
  const Case kCases[] = {
      {"every kind of commit", {root, moved, side, merge, empty}},
      {"a repeat and the newest first", {empty, merge, moved, merge, root}},
      {"a name git cannot resolve", {moved, std::string(40, 'e'), side}},
      {"a tag and a short name", {tag, moved.substr(0, 10), "HEAD", root}},
      {"names that are no revision", {"--all", "not-a-rev", side}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(Summary(client.CodeChangesForCommits(repo.string(), c.shas)),
              OneByOneSummary(repo, c.shas))
        << c.name;
}

TEST_F(ExecClientTest, BracedRenameCountsUnderTheNewPath) {
  auto repo = Init("brace");
  std::string body;
  for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
  Commit(repo, {{"src/old/app.c", body}}, "root");
  Git(repo, {"mv", "src/old", "src/new"});
  std::string c = Commit(repo, {{"src/new/app.c", body + "more\n"}}, "move");
  // For this move numstat shortens the path to "src/{old => new}/app.c", while name-status prints
  // both paths in full. The short form must be expanded to the new path, or counts and status
  // would land on two different entries. The single added line shows that the 20 moved lines are
  // not counted.
  auto s = client.CodeChangesForCommits(repo.string(), {c});
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].path, "src/new/app.c");
  EXPECT_EQ(s.files[0].status, "renamed");
  EXPECT_EQ(s.files[0].lines_added, 1);
}

TEST_F(ExecClientTest, HeadOperations) {
  auto repo = Init("head");
  // HEAD exists but points to a branch without commits. Both calls must report an error here, not
  // an empty record.
  auto info = client.CommitHeadInfo(repo.string());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "git log HEAD: no output");
  auto t = client.HeadAuthorTime(repo.string());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("git log HEAD author date \"\": "));

  // The message must come back whole, with subject, blank line and body, but without a newline at
  // the end.
  std::string c1 = Commit(repo, {{"a", "a\n"}}, "subject\n\nbody line");
  info = client.CommitHeadInfo(repo.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sha, c1);
  EXPECT_EQ(info->message, "subject\n\nbody line");
  EXPECT_TRUE(info->parents.empty());
  EXPECT_EQ(client.HeadAuthorTime(repo.string())->seconds, 1700000060);
  EXPECT_FALSE(*client.IsMergeCommit(repo.string(), c1));
  // The name is well formed but no such object exists. That must be an error, because a plain
  // false would claim that the commit exists and is no merge.
  auto missing = client.IsMergeCommit(repo.string(), std::string(40, 'f'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("rev-list " + std::string(40, 'f') + ": "));

  Git(repo, {"checkout", "-q", "-b", "side"});
  Commit(repo, {{"s", "s\n"}}, "side Quillbeam-Trace-Sessions: x");
  Git(repo, {"checkout", "-q", "main"});
  // This commit makes main diverge from side, which forces a real merge. The history then holds
  // four commits: the first one, one on each branch, and the merge.
  Commit(repo, {{"m", "m\n"}}, "main work");
  Git(repo, {"merge", "-q", "--no-edit", "side"});
  std::string merge = Git(repo, {"rev-parse", "HEAD"});
  EXPECT_TRUE(*client.IsMergeCommit(repo.string(), merge));
  info = client.CommitHeadInfo(repo.string());
  ASSERT_TRUE(info);
  // The order of parents matters: first the branch that was merged into, then the one merged.
  EXPECT_EQ(info->parents, (std::vector<std::string>{Git(repo, {"rev-parse", "HEAD^1"}),
                                                     Git(repo, {"rev-parse", "HEAD^2"})}));
  EXPECT_EQ(info->message, "Merge branch 'side'");
  // An empty filter lets every commit through. The merge comes first, and in these records parents
  // is a count, where CommitHeadInfo gives a list of hashes.
  auto all = client.BranchCommits(repo.string(), "");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].parents, 2);
  // With a filter, only commits whose message contains the text remain, here one of four.
  auto traced = client.BranchCommits(repo.string(), "Quillbeam-Trace-Sessions:");
  ASSERT_EQ(traced->size(), 1u);
  EXPECT_EQ((*traced)[0].message, "side Quillbeam-Trace-Sessions: x");
  EXPECT_EQ(client.LocalReachableSHAs(repo.string())->size(), 4u);
}

// HEAD with its paths from one log must be HEAD and CommitPaths of it, at
// each commit of a history: the root, names git quotes, a rename, a
// deletion, an empty commit, a message that looks like a diff, a merge.
TEST_F(ExecClientTest, HeadWithPathsIsHeadAndItsPaths) {
  auto repo = Init("headpaths");
  std::string body;
  for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
  // Empty content stands for a deletion in these steps: "rename and delete" drops old.c and a.txt
  // that way. The last message holds a line shaped like a name-status record and a control byte,
  // and neither may be taken for a path.
  struct Step {
    std::string name;
    std::map<std::string, std::string> files;
    std::string message;
  } const kSteps[] = {
      {"root", {{"a.txt", "a\n"}, {"old.c", body}}, "root"},
      {"quoted names",
       {{"tab\there.txt", "t\n"}, {"caf\xc3\xa9.txt", "c\n"}, {"q\"d", "q\n"}},
       "names"},
      {"rename and delete", {{"old.c", ""}, {"new.c", body + "more\n"}, {"a.txt", ""}}, "move"},
      {"empty", {}, "nothing"},
      {"diff-like message", {{"b.txt", "b\n"}}, "subject\n\nM\tfake.txt\n\x01"},
  };
  // Compares the combined call with the separate ones at the current HEAD. It uses EXPECT with an
  // early return because the ASSERT macros only work in functions that return void.
  auto check = [&](const std::string& name) -> std::vector<std::string> {
    auto both = client.CommitHeadWithPaths(repo.string());
    auto info = client.CommitHeadInfo(repo.string());
    EXPECT_TRUE(both && info) << name;
    if (!both || !info) return {};
    EXPECT_EQ(both->info.sha, info->sha) << name;
    EXPECT_EQ(both->info.message, info->message) << name;
    EXPECT_EQ(both->info.parents, info->parents) << name;
    std::vector<std::string> want;
    // For a merge the expected list is empty, so CommitPaths is asked only when there is at most
    // one parent.
    if (info->parents.size() <= 1) want = client.CommitPaths(repo.string(), info->sha);
    EXPECT_EQ(both->paths, want) << name;
    return both->paths;
  };
  // The check has to follow each commit at once, since these calls look only at HEAD.
  for (const auto& s : kSteps) {
    Commit(repo, s.files, s.message);
    check(s.name);
  }
  // The same state is checked again against a literal list, so that an error shared by both ways
  // of reading paths cannot pass unseen.
  EXPECT_EQ(check("diff-like message"), std::vector<std::string>{"b.txt"});
  // Starting one commit back leaves main with a commit that side lacks, so the merge is not a
  // fast-forward.
  Git(repo, {"checkout", "-q", "-b", "side", "HEAD~1"});
  Commit(repo, {{"side.txt", "s\n"}}, "side");
  Git(repo, {"checkout", "-q", "main"});
  Git(repo, {"merge", "-q", "--no-edit", "side"});
  EXPECT_TRUE(check("merge").empty());
  EXPECT_FALSE(client.CommitHeadWithPaths(Init("unborn").string()));
}

TEST_F(ExecClientTest, StagedFilesAndGeneratedMatcher) {
  auto repo = Init("staged");
  Commit(repo,
         {{".gitattributes",
           "gen/* linguist-generated\ngen/keep.c -linguist-generated\n"
           "*.pb.go linguist-generated=true\n"},
          {"old.txt", "o\n"},
          {"gone.txt", "g\n"}},
         "root");
  // Four states are set up, and only two are staged: the added new.txt and the removed gone.txt.
  // The edit of old.txt and the untracked file differ from HEAD only in the work tree and must not
  // be listed.
  WriteText(repo / "new.txt", "n\n");
  WriteText(repo / "old.txt", "changed only in the work tree\n");
  WriteText(repo / "untracked.txt", "u\n");
  Git(repo, {"add", "new.txt"});
  Git(repo, {"rm", "-q", "gone.txt"});
  EXPECT_EQ(*client.StagedFiles(repo.string()), (std::vector<std::string>{"gone.txt", "new.txt"}));

  auto gen = client.GeneratedMatcher(repo.string());
  // The last two paths are edge cases: an empty path, and one with a leading dash that could pass
  // for an option. Both must simply give false.
  struct Case {
    const char* path;
    bool want;
  } kCases[] = {{"gen/a.c", true},  {"gen/keep.c", false}, {"x.pb.go", true},
                {"src/a.c", false}, {"", false},           {"-x", false}};
  for (const auto& c : kCases) EXPECT_EQ(gen(c.path), c.want) << c.path;
}

TEST_F(ExecClientTest, StagedIndexSnapshotAndBlobs) {
  auto repo = Init("index");
  Commit(repo, {{"a b\tc.txt", "x\n"}, {"empty", " "}}, "root");
  // The file was committed with a space and is now emptied, so the index holds a blob of zero
  // bytes. Its content must come back as an empty string and not as a missing file.
  WriteText(repo / "empty", "");
  fs::create_symlink("a b\tc.txt", repo / "link");
  Git(repo, {"add", "-A"});
  // Three entries are staged, but the symbolic link is left out, which gives 2. The tab and space
  // in the other name check that paths are split from the records correctly.
  auto snap = client.SnapshotIndex(repo.string());
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->size(), 2u);
  EXPECT_TRUE(snap->count("a b\tc.txt"));
  EXPECT_FALSE(snap->count("link"));
  auto blobs = client.IndexBlobs(repo.string(), *snap);
  ASSERT_TRUE(blobs) << blobs.error().Message();
  EXPECT_EQ((*blobs)["a b\tc.txt"], "x\n");
  EXPECT_EQ((*blobs)["empty"], "");
  EXPECT_EQ(*client.IndexFile(repo.string(), "empty"), "");
  auto missing = client.IndexFile(repo.string(), "link");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "staged file link not found");
  // The map goes from path to blob hash. This hash names no object, so git's reply is not a normal
  // blob header, and the error must name the path it was asked for.
  auto bad = client.IndexBlobs(repo.string(), {{"p", std::string(40, 'd')}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid staged blob header for p: \""));
  EXPECT_TRUE(client.IndexBlobs(repo.string(), {})->empty());
}

TEST_F(ExecClientTest, FilesAtBlameAndRenames) {
  auto repo = Init("files");
  std::string c1 = Commit(
      repo, {{"a.txt", "one\r\ntwo\n"}, {"dir/b.txt", "b\n"}, {"line\nfeed", "lf\n"}}, "root");
  // Four outcomes are told apart: a file gives its exact bytes, including the carriage return; an
  // absent path keeps its key with an empty value; a folder gets no key at all; and a newline in a
  // name does not break the lookup.
  auto files = client.FilesAt(repo.string(), c1, {"a.txt", "nope", "dir", "line\nfeed"});
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ((*files)["a.txt"], "one\r\ntwo\n");
  EXPECT_TRUE(files->count("nope") && !(*files)["nope"]);
  EXPECT_FALSE(files->count("dir"));
  EXPECT_EQ((*files)["line\nfeed"], "lf\n");
  // A revision that looks like an option must end in a resolve error and not act as an option.
  auto bad_rev = client.FilesAt(repo.string(), "--output=/tmp/x", {"a.txt"});
  ASSERT_FALSE(bad_rev);
  EXPECT_TRUE(bad_rev.error().Message().starts_with("resolve --output=/tmp/x: "));

  // No paths: no git at all, so it works even without one on the path.
  std::string path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  auto none = client.FilesAt(repo.string(), "HEAD", {});
  // PATH is restored before the assertions, since a failed ASSERT leaves the test at once and
  // later tests in the process would find no git.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The outer result is a success and the inner value is empty: a missing file is an answer, not
  // an error.
  EXPECT_FALSE(*client.FileAt(repo.string(), "HEAD", "nope"));
  auto blame = client.Blame(repo.string(), "HEAD", "a.txt");
  ASSERT_TRUE(blame) << blame.error().Message();
  ASSERT_EQ(blame->size(), 2u);
  EXPECT_EQ((*blame)[0].sha, c1);
  // Lines are split at the newline only, so the carriage return stays in the text.
  EXPECT_EQ((*blame)[0].text, "one\r");
  EXPECT_TRUE(client.Blame(repo.string(), "HEAD", "nope")->empty());

  Git(repo, {"mv", "dir/b.txt", "dir/c.txt"});
  std::string c2 = Commit(repo, {}, "rename");
  // The map goes from the old path to the new one.
  EXPECT_EQ(*client.Renames(repo.string(), c1, c2),
            (std::map<std::string, std::string>{{"dir/b.txt", "dir/c.txt"}}));
  EXPECT_TRUE(client.Renames(repo.string(), c2, c2)->empty());
}

TEST_F(ExecClientTest, CommitLinesHunks) {
  auto repo = Init("lines");
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  std::string root = Commit(repo, {{"f.txt", ten}, {"bin", std::string("\0x", 2)}}, "root");
  auto rl = client.CommitLines(repo.string(), root);
  ASSERT_TRUE(rl) << rl.error().Message();
  ASSERT_EQ(rl->size(), 1u);  // the binary file gives no record
  // A new file has no old lines, and git's hunk header says "-0,0". The record gives 1 here, the
  // old line before which the text goes in.
  EXPECT_EQ((*rl)[0].hunks.at(0).old_start, 1);
  EXPECT_EQ((*rl)[0].added.size(), 10u);

  // Against l1 to l10 this makes three edits: l3 and l4 become X, Y, Z; "ins" goes in after l5;
  // "end" goes in after l10. The edits lie close together, so they stay three hunks only if the
  // diff carries no context lines.
  std::string edited = "l1\nl2\nX\nY\nZ\nl5\nins\nl6\nl7\nl8\nl9\nl10\nend\n";
  std::string c = Commit(repo, {{"f.txt", edited}}, "edit");
  auto lines = client.CommitLines(repo.string(), c);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  const auto& h = (*lines)[0].hunks;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].old_start, 3);
  EXPECT_EQ(h[0].removed, (std::vector<std::string>{"l3", "l4"}));
  EXPECT_EQ(h[0].added.size(), 3u);
  // For a pure insertion git names the old line before it, 5 here and 10 for the next hunk. The
  // record holds the line after it, hence 6 and 11.
  EXPECT_EQ(h[1].old_start, 6);
  EXPECT_EQ(h[2].old_start, 11);
  auto bad = client.CommitLines(repo.string(), "--output=x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("diff --output=x: "));
}

TEST_F(ExecClientTest, UserSettingsDoNotChangeRecords) {
  auto repo = Init("cfg");
  std::string c1 = Commit(repo, {{"a.txt", "a\nb\n"}, {"caf\xc3\xa9.txt", "x\n"}}, "one");
  std::string c2 = Commit(repo, {{"a.txt", "a\nB\nc\n"}}, "two");
  // These results are taken before the hostile settings exist; the same calls are repeated later
  // and compared with them.
  auto before_lines = client.CommitLines(repo.string(), c2);
  auto before_blame = client.Blame(repo.string(), "HEAD", "a.txt");
  auto before_sum = client.CodeChangesForCommits(repo.string(), {c1, c2});
  auto before_log = client.BranchCommits(repo.string(), "");
  auto before_head = client.CommitHeadInfo(repo.string());
  // If blame obeyed this list it would skip c2 and give its changed line to c1.
  WriteText(repo / "ignore-revs", c2 + "\n");
  // Each setting would alter text that the client parses: missing or different path prefixes,
  // colour codes, signature lines, unquoted names, or a root commit shown without its diff.
  WriteText(global_config(),
            "[diff]\n\tnoprefix = true\n\tmnemonicPrefix = true\n\trelative = true\n"
            "[color]\n\tui = always\n[log]\n\tshowSignature = true\n\tshowRoot = false\n"
            "\tdiffMerges = combined\n[core]\n\tquotePath = false\n"
            "[blame]\n\tignoreRevsFile = " +
                (repo / "ignore-revs").string() + "\n");
  auto after_lines = client.CommitLines(repo.string(), c2);
  ASSERT_TRUE(after_lines && before_lines);
  ASSERT_EQ(after_lines->size(), before_lines->size());
  EXPECT_EQ((*after_lines)[0].path, (*before_lines)[0].path);
  EXPECT_EQ((*after_lines)[0].added, (*before_lines)[0].added);
  auto after_blame = client.Blame(repo.string(), "HEAD", "a.txt");
  ASSERT_TRUE(after_blame);
  ASSERT_EQ(after_blame->size(), before_blame->size());
  for (size_t i = 0; i < after_blame->size(); ++i)
    EXPECT_EQ((*after_blame)[i].sha, (*before_blame)[i].sha) << i;
  auto after_sum = client.CodeChangesForCommits(repo.string(), {c1, c2});
  ASSERT_EQ(after_sum.files.size(), before_sum.files.size());
  // The batched call runs under the changed settings but is compared with the single-commit result
  // from before. c1 is a root commit, so its 2 files would vanish if showRoot were obeyed.
  auto batched = client.CommitLinesOf(repo.string(), {c1, c2});
  ASSERT_EQ(batched.size(), 2u);
  EXPECT_EQ(batched[c1].size(), 2u);
  ASSERT_EQ(batched[c2].size(), before_lines->size());
  EXPECT_EQ(batched[c2][0].path, (*before_lines)[0].path);
  EXPECT_EQ(batched[c2][0].added, (*before_lines)[0].added);
  for (size_t i = 0; i < after_sum.files.size(); ++i)
    EXPECT_EQ(after_sum.files[i].path, before_sum.files[i].path);
  EXPECT_EQ(*client.BranchCommits(repo.string(), ""), *before_log);
  EXPECT_EQ(client.CommitHeadInfo(repo.string())->message, before_head->message);
}

TEST_F(ExecClientTest, ForeignCheckoutDropsRepositoryVariables) {
  auto mine = Init("mine");
  auto other = Init("other");
  Commit(mine, {{"m", "m\n"}}, "mine");
  std::string theirs = Commit(other, {{"o", "o\n"}}, "other");
  // As in a hook of `mine`: its variables must not send our reads of
  // `other` to the wrong repository.
  setenv("GIT_DIR", (mine / ".git").c_str(), 1);
  setenv("GIT_INDEX_FILE", (mine / ".git" / "index").c_str(), 1);
  auto info = client.CommitHeadInfo(other.string());
  // The variables are removed before any assertion, so a failure cannot carry them into later
  // tests.
  unsetenv("GIT_DIR");
  unsetenv("GIT_INDEX_FILE");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->sha, theirs);
}

TEST_F(ExecClientTest, BlobReaderKeepsServingAfterAbsentFiles) {
  auto repo = Init("reader");
  std::string c = Commit(repo, {{"a.txt", "alpha\n"}, {"d/b.txt", "beta"}}, "root");
  // One reader answers every request below, so each reply, also one for an absent file, must be
  // consumed completely or the next read would get the wrong data. The read of d/b.txt near the
  // end proves that it still keeps step.
  auto reader = BlobReader::New(repo.string());
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_EQ(*reader->FileAt(c, "a.txt"), "alpha\n");
  EXPECT_FALSE(*reader->FileAt(c, "missing.txt"));
  EXPECT_FALSE(*reader->FileAt(c, "d"));  // a folder is no file
  // A newline in a name is refused with an error, unlike an absent file, which is a success with
  // an empty value. The message shows the newline escaped, and the reader stays usable afterwards.
  auto nl = reader->FileAt(c, "a\nb");
  ASSERT_FALSE(nl);
  EXPECT_EQ(nl.error().Message(), "read \"a\\nb\" at \"" + c + "\": name holds a newline");
  EXPECT_EQ(*reader->FileAt(c, "d/b.txt"), "beta");
  EXPECT_TRUE(reader->Close());
}

TEST_F(ExecClientTest, NewGitClientLooksAtEveryCall) {
  EXPECT_NE(dynamic_cast<ExecClient*>(NewGitClient().get()), nullptr);
  std::string path = getenv("PATH");
  // The fixture's root holds no git program, so with PATH set to it the built-in client must be
  // chosen. The call above already returned the other kind, which shows that the choice is not
  // remembered between calls.
  setenv("PATH", root().c_str(), 1);
  // The outcome is kept as a bool because the client is a temporary that is gone after this
  // statement, and so that PATH is back in place before the check.
  bool builtin = dynamic_cast<BuiltinClient*>(NewGitClient().get()) != nullptr;
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(builtin);
}

}  // namespace
}  // namespace qb::trace::git
