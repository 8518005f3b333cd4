// Every operation on both clients over the same repositories: the records
// agree except where the built-in client is documented to differ (renames in
// summaries, the walk order of branch commits, both paths of a staged
// rename, the time zone of times, full object names only).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "trace/git/client.h"
#include "trace/git/repo_fixture_test.h"

namespace qb::trace::git {
namespace {

using testing::GitFixture;
using testing::WriteText;
namespace fs = std::filesystem;

// One repository and both clients over it. The history is small but not linear: shas_[0] is the
// root on main, shas_[1] the first commit of feature, shas_[2] (side) and shas_[3] (feature) are
// both children of shas_[1], and shas_[4] merges them and is HEAD. The tests below give their
// expected commits as indexes into this shape, so a change to SetUp changes their answers.
class ClientsAgree : public GitFixture {
 protected:
  // A history with a merge, a binary, CRLF lines, odd names and an edit
  // that git and libgit2 both see as one hunk.
  void SetUp() override {
    GitFixture::SetUp();
    repo_ = Init("both");
    std::string body;
    for (int i = 0; i < 30; ++i) body += "line " + std::to_string(i) + "\n";
    // The file names hold a tab, a quote and a byte that is not UTF-8, which git quotes in its
    // usual output. The binary content is built with its length, as the literal begins with a zero
    // byte and would otherwise make an empty string.
    shas_.push_back(Commit(repo_,
                           {{"src/old/app.c", body},
                            {"crlf.txt", "one\r\ntwo\r\n"},
                            {"logo.bin", std::string("\0\1\2\3", 4)},
                            {"tab\there.txt", "t\n"},
                            {"quote\"d.txt", "q\n"},
                            {"caf\xe9.txt", "latin-1 name\n"},
                            {"gen/out.c", "generated\n"},
                            {".gitattributes", "gen/** linguist-generated\n"}},
                           "root"));
    // A remote-tracking ref made by hand: it gives the branch walks a base at the root commit
    // without any remote.
    Git(repo_, {"update-ref", "refs/remotes/origin/main", shas_[0]});
    Git(repo_, {"checkout", "-q", "-b", "feature"});
    // The message holds the trailer the filtered walks search for. No other commit of the history
    // has it, so a filter on it must leave exactly this one.
    shas_.push_back(Commit(repo_, {{"crlf.txt", "one\r\nTWO\r\nthree\r\n"}, {"new.txt", "n\n"}},
                           "edit Quillbeam-Trace-Sessions: s1"));
    // side starts at shas_[1] and feature moves on below, so the merge cannot be a fast-forward
    // and gets two parents.
    Git(repo_, {"checkout", "-q", "-b", "side"});
    shas_.push_back(Commit(repo_, {{"side.txt", "s\n"}}, "side"));
    Git(repo_, {"checkout", "-q", "feature"});
    shas_.push_back(Commit(repo_, {{"new.txt", "n\nm\n"}, {"tab\there.txt", ""}}, "more"));
    Git(repo_, {"merge", "-q", "--no-edit", "side"});
    // git made the merge commit, so its name is read back from HEAD.
    shas_.push_back(Git(repo_, {"rev-parse", "HEAD"}));
    // Staged and not committed, so the index operations have one entry that differs from HEAD.
    WriteText(repo_ / "staged.txt", "s\n");
    Git(repo_, {"add", "staged.txt"});
  }

  // Runs the same checks on each client through the base class and passes a name for the failure
  // text. An ASSERT inside `f` returns from that call of the lambda only: the other client and the
  // rest of the test still run.
  template <class F>
  void Both(F&& f) {
    f(static_cast<Client&>(exec_), "exec");
    f(static_cast<Client&>(builtin_), "builtin");
  }

  fs::path repo_;
  // Oldest first: root, edit, side, more, merge.
  std::vector<std::string> shas_;
  ExecClient exec_;
  BuiltinClient builtin_;
};

// Turns a change set into strings such as "new.txt:created:1/0" (path, status, added and removed
// lines). A set, so the order in which a client lists its files does not count.
std::set<std::string> Paths(const session::CodeChanges& c) {
  std::set<std::string> out;
  for (const auto& f : c.files)
    out.insert(f.path + ":" + f.status + ":" + std::to_string(f.lines_added) + "/" +
               std::to_string(f.lines_removed));
  return out;
}

TEST_F(ClientsAgree, RepositoryLevelOperations) {
  std::string dir = repo_.string();
  auto ce = exec_.Context(dir), cb = builtin_.Context(dir);
  EXPECT_EQ(ce.branch, cb.branch);
  EXPECT_EQ(ce.repository, cb.repository);
  EXPECT_EQ(ce.work_dir, cb.work_dir);

  EXPECT_EQ(Paths(exec_.CodeChanges(dir)), Paths(builtin_.CodeChanges(dir)));
  EXPECT_EQ(Paths(exec_.CodeChangesForCommits(dir, shas_)),
            Paths(builtin_.CodeChangesForCommits(dir, shas_)));
  EXPECT_EQ(Paths(exec_.CodeChangesForRange(dir, shas_[1], shas_[3])),
            Paths(builtin_.CodeChangesForRange(dir, shas_[1], shas_[3])));
  // A range from a root commit: empty on git's side, every file created here.
  EXPECT_TRUE(exec_.CodeChangesForRange(dir, shas_[0], shas_[1]).files.empty());
  // The two clients are expected to differ here, so each side is checked on its own instead of
  // against the other.
  EXPECT_FALSE(builtin_.CodeChangesForRange(dir, shas_[0], shas_[1]).files.empty());

  auto he = exec_.CommitHeadInfo(dir), hb = builtin_.CommitHeadInfo(dir);
  // Both answers are dereferenced below, so a failure has to end the test here.
  ASSERT_TRUE(he && hb);
  EXPECT_EQ(he->sha, hb->sha);
  EXPECT_EQ(he->message, hb->message);
  EXPECT_EQ(he->parents, hb->parents);
  // The order matters: the first parent is the commit feature stood at, the second the tip of
  // side.
  EXPECT_EQ(he->parents, (std::vector<std::string>{shas_[3], shas_[2]}));  // HEAD is the merge
  // The names alone, as each client's change set of the commit gives them.
  for (const auto& sha : shas_) {
    // The expected names come from the same client and not from the other one, because the two
    // differ on ranges that start at the root commit.
    for (Client* c : std::initializer_list<Client*>{&exec_, &builtin_}) {
      std::vector<std::string> want;
      for (const auto& f : c->CodeChangesForRange(dir, sha, sha).files) want.push_back(f.path);
      EXPECT_EQ(c->CommitPaths(dir, sha), want) << sha;
    }
  }
  EXPECT_EQ(exec_.HeadAuthorTime(dir)->seconds, builtin_.HeadAuthorTime(dir)->seconds);
  // Checked on the built-in side alone, as the time zone is one of the documented differences.
  // 7200 seconds are two hours east of UTC.
  EXPECT_EQ(builtin_.HeadAuthorTime(dir)->utc_offset, 7200);

  for (const auto& sha : shas_)
    EXPECT_EQ(*exec_.IsMergeCommit(dir, sha), *builtin_.IsMergeCommit(dir, sha)) << sha;

  // Same commits; the order may differ (topological against pre-order).
  auto se = *exec_.BranchCommitSHAs(dir), sb = *builtin_.BranchCommitSHAs(dir);
  EXPECT_EQ(std::set<std::string>(se.begin(), se.end()),
            std::set<std::string>(sb.begin(), sb.end()));
  // This holds for the built-in client's order only, so it is not asked of the other.
  EXPECT_EQ(sb.front(), shas_.back());  // pre-order starts at HEAD
  auto te = *exec_.BranchCommits(dir, "Quillbeam-Trace-Sessions:");
  auto tb = *builtin_.BranchCommits(dir, "Quillbeam-Trace-Sessions:");
  // The sizes are asserted before element 0 is read. One commit remains because only shas_[1]
  // carries the trailer.
  ASSERT_EQ(te.size(), 1u);
  ASSERT_EQ(tb.size(), 1u);
  EXPECT_EQ(te[0].sha, tb[0].sha);
  EXPECT_EQ(te[0].message, tb[0].message);
  EXPECT_EQ(te[0].committed_at, tb[0].committed_at);
  EXPECT_EQ(*exec_.LocalReachableSHAs(dir), *builtin_.LocalReachableSHAs(dir));
  EXPECT_EQ(*exec_.StagedFiles(dir), *builtin_.StagedFiles(dir));

  // Each client returns a function to call for a path. The paths cover a generated file, a deeper
  // one that is not in the repository and matches by pattern alone, an ordinary file and the empty
  // path.
  auto ge = exec_.GeneratedMatcher(dir), gb = builtin_.GeneratedMatcher(dir);
  for (const char* p : {"gen/out.c", "gen/deep/x.c", "src/old/app.c", ""})
    EXPECT_EQ(ge(p), gb(p)) << p;
}

// The walks a push makes: each pushed tip beyond the remote's tips and the
// base branch, and which commits a remote-tracking branch already holds.
TEST_F(ClientsAgree, RangesAndRemoteTrackingBranches) {
  std::string dir = repo_.string();
  // A well-formed full id that names no object here, so that the lookup fails and not the parsing.
  const std::string missing(40, 'f');
  auto ids = [&](std::initializer_list<int> at) {
    std::set<std::string> out;
    for (int i : at) out.insert(shas_[i]);
    return out;
  };
  // A range gives the tips, then the ends to stop at, then whether the base branch counts as an
  // end too. Tip 4 without ends gives 1 to 4, as origin/main holds 0; with the base turned off,
  // tip 2 gives 0, 1 and 2. An end cuts off its ancestors as well: tip 4 with end 2 leaves 3 and
  // 4, since 1 lies behind 2.
  struct Case {
    const char* name;
    CommitRange range;
    std::string filter;
    std::set<std::string> want;
  } const kCases[] = {
      {"new branch: beyond the base", {{shas_[4]}, {}}, "", ids({1, 2, 3, 4})},
      {"beyond the remote's tip", {{shas_[3]}, {shas_[1]}}, "", ids({3})},
      {"an end the repository lacks is left out",
       {{shas_[4]}, {shas_[2], missing}},
       "",
       ids({3, 4})},
      {"without the base", {{shas_[2]}, {}, false}, "", ids({0, 1, 2})},
      {"two tips", {{shas_[2], shas_[3]}, {shas_[1]}}, "", ids({2, 3})},
      {"a tip the repository lacks", {{missing}, {}}, "", {}},
      {"no tip", {{}, {shas_[1]}}, "", {}},
      {"filtered", {{shas_[4]}, {}}, "Quillbeam-Trace-Sessions:", ids({1})},
  };
  for (const auto& c : kCases) {
    Both([&](Client& client, const char* side) {
      auto got = client.RangeCommits(dir, c.range, c.filter);
      // A tip or end the repository lacks must still give a successful answer, so an error fails
      // the row before the sets are compared.
      ASSERT_TRUE(got) << c.name << " " << side << ": " << got.error().Message();
      std::set<std::string> shas;
      for (const auto& bc : *got) shas.insert(bc.sha);
      EXPECT_EQ(shas, c.want) << c.name << " " << side;
    });
  }
  Both([&](Client& client, const char* side) {
    // origin/main stands at the root, so of the three ids only shas_[0] is held. The unknown id is
    // left out of the answer and is no error.
    EXPECT_EQ(*client.RemoteReachable(dir, {shas_[0], shas_[1], missing}), ids({0})) << side;
  });
  // With origin/feature at shas_[3] the remote holds 3, 1 and 0. Of the four asked, 1 and 3 come
  // back; 2 is on the side line and 4 is the merge above.
  Git(repo_, {"update-ref", "refs/remotes/origin/feature", shas_[3]});
  Both([&](Client& client, const char* side) {
    EXPECT_EQ(*client.RemoteReachable(dir, {shas_[1], shas_[2], shas_[3], shas_[4]}), ids({1, 3}))
        << side;
    EXPECT_TRUE(client.RemoteReachable(dir, {})->empty()) << side;
  });
  // Removed again, as it would count as a base in the walks below.
  Git(repo_, {"update-ref", "-d", "refs/remotes/origin/feature"});

  // A repository made locally and pushed: no origin/HEAD, and a default
  // branch named neither main nor master. Every other remote-tracking
  // branch is a base; the walked branch's own copy is not.
  Git(repo_, {"update-ref", "-d", "refs/remotes/origin/main"});
  Git(repo_, {"update-ref", "refs/remotes/origin/trunk", shas_[1]});
  Git(repo_, {"update-ref", "refs/remotes/up/feature", shas_[3]});
  // trunk stands at shas_[1] and up/feature at shas_[3]; the walk starts at 4. With feature
  // walked, trunk alone is a base and takes away 0 and 1. With no branch named, up/feature also
  // takes away 3, which leaves 2 and 4. With both named no base is left and all five commits come
  // back.
  struct BaseCase {
    const char* name;
    std::vector<std::string> branches;
    std::set<std::string> want;
  } const kBases[] = {
      {"the walked branch's own copy is no base", {"feature"}, ids({2, 3, 4})},
      {"every remote-tracking branch", {}, ids({2, 4})},
      {"own copies of both", {"feature", "trunk"}, ids({0, 1, 2, 3, 4})},
  };
  for (const auto& c : kBases) {
    Both([&](Client& client, const char* side) {
      // The third member keeps the base in play and the fourth names the walked branches, whose
      // remote copies are not counted as bases.
      auto got = client.RangeCommits(dir, {{shas_[4]}, {}, true, c.branches}, "");
      ASSERT_TRUE(got) << c.name << " " << side << ": " << got.error().Message();
      std::set<std::string> shas;
      for (const auto& bc : *got) shas.insert(bc.sha);
      EXPECT_EQ(shas, c.want) << c.name << " " << side;
    });
  }
  // up/feature is left out although it belongs to another remote than origin: the branch name
  // decides, not the remote.
  EXPECT_EQ(BaseRefs(dir, {"feature"}), std::vector<std::string>{"refs/remotes/origin/trunk"});
  Git(repo_, {"update-ref", "-d", "refs/remotes/origin/trunk"});
  Git(repo_, {"update-ref", "-d", "refs/remotes/up/feature"});
  // With the two refs above deleted, this puts the remote-tracking refs back as SetUp left them.
  Git(repo_, {"update-ref", "refs/remotes/origin/main", shas_[0]});

  Both([&](Client& client, const char* side) {
    // shas_[3] descends from 1 and 0 but not from 2, its sibling, and the unknown id is dropped.
    EXPECT_EQ(*client.ReachableFrom(dir, {shas_[0], shas_[1], shas_[2], missing}, {shas_[3]}),
              ids({0, 1}))
        << side;
    // An unknown tip is skipped and the known one still answers: the merge reaches both of its
    // parents.
    EXPECT_EQ(*client.ReachableFrom(dir, {shas_[2], shas_[3]}, {shas_[4], missing}), ids({2, 3}))
        << side;
    // With no known tip left the answer is an empty set and not an error.
    EXPECT_TRUE(client.ReachableFrom(dir, {shas_[1]}, {missing})->empty()) << side;
  });
}

// A commit that only a worktree's detached HEAD holds is as reachable as a
// branch's: the worktrees share one trace store, whose clean-up asks.
TEST_F(ClientsAgree, WorktreeHeadsAreReachable) {
  // Placed beside the repository and not inside it, where it would show up as an untracked folder.
  fs::path wt = repo_.parent_path() / "detached";
  Git(repo_, {"worktree", "add", "-q", "--detach", wt.string(), shas_[0]});
  // On a detached HEAD no branch moves with the commit, so nothing but this work tree's HEAD leads
  // to it. Without --detach a new branch would hold it and the test would show nothing.
  std::string alone = Commit(wt, {{"w.txt", "w\n"}}, "only on a detached HEAD");
  // Asked from both folders, as the answer must not depend on which work tree the call is made in.
  for (const fs::path& dir : {repo_, wt}) {
    Both([&](Client& client, const char* side) {
      auto got = client.LocalReachableSHAs(dir.string());
      ASSERT_TRUE(got) << side;
      EXPECT_TRUE(got->count(alone)) << side << " " << dir;
      EXPECT_TRUE(got->count(shas_[4])) << side << " " << dir;
    });
  }
}

// A staged move of a committed file and a staged copy of one that the
// change also edits, as git's rename and copy detection sees them.
TEST_F(ClientsAgree, StagedAdditionsRenamesAndCopies) {
  std::string dir = repo_.string();
  Both([&](Client& client, const char* side) {
    // The answer maps each added path to the path it came from, and to "" for a file with no
    // source.
    EXPECT_EQ(*client.StagedAdditions(dir),
              (std::map<std::string, std::string>{{"staged.txt", ""}}))
        << side;
  });
  Git(repo_, {"mv", "src/old/app.c", "app.c"});
  WriteText(repo_ / "new.txt", "n\nm\n");  // as committed: git mv below moves it whole
  std::string big;
  for (int i = 0; i < 30; ++i) big += "copy line " + std::to_string(i) + "\n";
  // Thirty lines give the copy enough content to be recognised by; the file's few earlier lines
  // are replaced.
  WriteText(repo_ / "crlf.txt", big);
  Git(repo_, {"add", "-A"});
  // The commit takes in staged.txt as well, so it is no addition any more when the clients are
  // asked again.
  Git(repo_, {"commit", "-q", "-m", "base for the copy"});
  // git looks for copy sources among the files the same change modifies, unless told to search
  // harder. Without this edit copied.txt would have no source to find.
  WriteText(repo_ / "crlf.txt", big + "more\n");
  // Equal to crlf.txt as committed, not as edited just above: a copy is compared with the old side
  // of its source.
  WriteText(repo_ / "copied.txt", big);
  Git(repo_, {"mv", "new.txt", "moved.txt"});
  WriteText(repo_ / "fresh.txt", "fresh\n");
  Git(repo_, {"add", "-A"});
  Both([&](Client& client, const char* side) {
    auto got = client.StagedAdditions(dir);
    ASSERT_TRUE(got) << side << ": " << got.error().Message();
    EXPECT_EQ(*got, (std::map<std::string, std::string>{
                        {"copied.txt", "crlf.txt"}, {"moved.txt", "new.txt"}, {"fresh.txt", ""}}))
        << side;
  });
}

TEST_F(ClientsAgree, IndexOperations) {
  std::string dir = repo_.string();
  auto se = exec_.SnapshotIndex(dir), sb = builtin_.SnapshotIndex(dir);
  ASSERT_TRUE(se && sb);
  EXPECT_EQ(*se, *sb);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Compared as sequences and not as maps, so the listing must give its entries in the snapshot's
  // order too.
  const Entries want(se->begin(), se->end());
  Both([&](Client& c, const char* name) {
    auto listing = c.SnapshotIndexListing(dir, StagedKinds::kFiles);
    ASSERT_TRUE(listing) << name;
    EXPECT_EQ(Entries(listing->files.begin(), listing->files.end()), want) << name;
  });
  // A staged link, with the kinds that hold it: its blob is its target's text.
  fs::create_symlink("staged.txt", repo_ / "staged-link");
  Git(repo_, {"add", "staged-link"});
  auto le = exec_.SnapshotIndexOf(dir, StagedKinds::kFilesAndLinks);
  auto lb = builtin_.SnapshotIndexOf(dir, StagedKinds::kFilesAndLinks);
  ASSERT_TRUE(le && lb);
  EXPECT_EQ(*le, *lb);
  ASSERT_TRUE(le->contains("staged-link"));
  // Without a kind the snapshot holds files and no links, so a caller that wants links has to ask
  // for them.
  EXPECT_FALSE(exec_.SnapshotIndex(dir)->contains("staged-link"));
  EXPECT_FALSE(builtin_.SnapshotIndex(dir)->contains("staged-link"));
  // IndexBlobs takes pairs of path and blob id, as a snapshot holds them, so a part of a snapshot
  // can be asked for.
  EXPECT_EQ((*exec_.IndexBlobs(dir, {{"staged-link", le->at("staged-link")}}))["staged-link"],
            "staged.txt");
  Both([&](Client& c, const char* name) {
    auto listing = c.SnapshotIndexListing(dir, StagedKinds::kFilesAndLinks);
    ASSERT_TRUE(listing) << name;
    EXPECT_EQ(Entries(listing->files.begin(), listing->files.end()),
              Entries(le->begin(), le->end()))
        << name;
  });
  // -f is needed because the link is staged but not in HEAD, which git rm refuses to remove
  // otherwise. The snapshots used below were taken before the link was added.
  Git(repo_, {"rm", "-q", "-f", "staged-link"});
  EXPECT_EQ(*exec_.IndexBlobs(dir, *se), *builtin_.IndexBlobs(dir, *sb));
  EXPECT_EQ(*exec_.IndexFile(dir, "staged.txt"), *builtin_.IndexFile(dir, "staged.txt"));
  Both([&](Client& c, const char* name) {
    auto missing = c.IndexFile(dir, "nope");
    ASSERT_FALSE(missing) << name;
    // The text is the same from both clients, so callers see one message whichever client is in
    // use.
    EXPECT_EQ(missing.error().Message(), "staged file nope not found");
  });
}

TEST_F(ClientsAgree, LineLevelOperations) {
  std::string dir = repo_.string();
  for (const auto& sha : shas_) {
    auto le = exec_.CommitLines(dir, sha), lb = builtin_.CommitLines(dir, sha);
    ASSERT_TRUE(le) << le.error().Message();
    ASSERT_TRUE(lb) << lb.error().Message();
    // Keyed by path because the two lists may differ in order, and because git's may hold entries
    // without a path, which are skipped below.
    std::map<std::string, FileLines> by_path;
    for (const auto& f : *lb) by_path[f.path] = f;
    for (const auto& f : *le) {
      if (f.path.empty()) continue;  // git names no side (an empty file)
      // Checked before the lookup, since operator[] on a map would add an empty entry and hide
      // that the file is missing.
      ASSERT_TRUE(by_path.count(f.path)) << sha << " " << f.path;
      const auto& g = by_path[f.path];
      EXPECT_EQ(f.old_path, g.old_path) << f.path;
      EXPECT_EQ(f.added, g.added) << f.path;
      EXPECT_EQ(f.removed, g.removed) << f.path;
      // Equal counts are asserted first, as the loop uses one index for both lists.
      ASSERT_EQ(f.hunks.size(), g.hunks.size()) << f.path;
      for (size_t i = 0; i < f.hunks.size(); ++i)
        EXPECT_EQ(f.hunks[i].old_start, g.hunks[i].old_start) << f.path << " hunk " << i;
    }
  }
  // Text with CRLF, a binary, two names git would quote, one that does not exist and one in a
  // folder.
  std::vector<std::string> paths = {"crlf.txt",    "logo.bin", "quote\"d.txt",
                                    "caf\xe9.txt", "nope",     "src/old/app.c"};
  auto fe = exec_.FilesAt(dir, "HEAD", paths), fb = builtin_.FilesAt(dir, "HEAD", paths);
  ASSERT_TRUE(fe && fb);
  for (const auto& p : paths) {
    // A client may leave a missing file out of the map or give it an empty optional. Both count as
    // not there, so only the presence and the content have to agree.
    bool has_e = fe->count(p) && (*fe)[p], has_b = fb->count(p) && (*fb)[p];
    EXPECT_EQ(has_e, has_b) << p;
    if (has_e && has_b) {
      EXPECT_EQ(*(*fe)[p], *(*fb)[p]) << p;
    }
    EXPECT_EQ(*exec_.FileAt(dir, "HEAD", p), *builtin_.FileAt(dir, "HEAD", p)) << p;
  }
  for (const char* p : {"crlf.txt", "src/old/app.c", "nope"}) {
    auto be = exec_.Blame(dir, "HEAD", p), bb = builtin_.Blame(dir, "HEAD", p);
    // The missing path must succeed too: a file that is not in the commit is no error for blame.
    ASSERT_TRUE(be && bb) << p;
    ASSERT_EQ(be->size(), bb->size()) << p;
    for (size_t i = 0; i < be->size(); ++i) {
      EXPECT_EQ((*be)[i].sha, (*bb)[i].sha) << p << ":" << i;
      EXPECT_EQ((*be)[i].text, (*bb)[i].text) << p << ":" << i;
    }
  }
  Git(repo_, {"mv", "src/old", "src/new"});
  // No contents are passed: the commit holds the move that `git mv` staged.
  std::string moved = Commit(repo_, {}, "move");
  EXPECT_EQ(*exec_.Renames(dir, shas_[0], moved), *builtin_.Renames(dir, shas_[0], moved));
  // Comparing the clients alone would pass if neither saw a rename, so the count is checked as
  // well.
  EXPECT_EQ(exec_.Renames(dir, shas_[0], moved)->size(), 1u);
  Both([&](Client& c, const char* name) {
    auto lines = c.CommitLines(dir, moved);
    ASSERT_TRUE(lines) << name;
    auto it = std::find_if(lines->begin(), lines->end(),
                           [](const FileLines& f) { return f.path == "src/new/app.c"; });
    ASSERT_NE(it, lines->end()) << name;
    EXPECT_EQ(it->old_path, "src/old/app.c") << name;
    // A file moved whole still has its entry, with the old path set and no lines on either side.
    EXPECT_TRUE(it->added.empty() && it->removed.empty()) << name;
  });
}

// Flattens a commit's files so that one comparison covers paths, hunks, lines and totals, and a
// failure prints them readably. A file moved without edits becomes "src/new/app.c<src/old/app.c"
// and then "0/0".
std::string Describe(const std::vector<FileLines>& files) {
  std::string out;
  for (const auto& f : files) {
    out += f.path + "<" + f.old_path + "\n";
    for (const auto& h : f.hunks) {
      out += "@" + std::to_string(h.old_start) + "\n";
      for (const auto& l : h.removed) out += "-" + l + "\n";
      for (const auto& l : h.added) out += "+" + l + "\n";
    }
    out += std::to_string(f.added.size()) + "/" + std::to_string(f.removed.size()) + "\n";
  }
  return out;
}

// The batched calls may leave items out, and a caller then asks for those one at a time. So an
// item that is present must equal the single answer, and separate checks pin down which items must
// be present.
TEST_F(ClientsAgree, BatchedFormsAnswerAsOneItemAtATime) {
  std::string dir = repo_.string();
  Git(repo_, {"mv", "src/old", "src/new"});
  // Becomes shas_[5]. It moves app.c and cuts crlf.txt down to one line, which the rename and
  // blame counts below rely on.
  shas_.push_back(Commit(repo_, {{"crlf.txt", "one\r\n"}}, "move"));
  // An annotated tag is an object of its own: its id is valid and full but names no commit, though
  // it leads to one. The tree id is the second such case.
  Git(repo_, {"tag", "-a", "-m", "t", "v1", shas_[1]});
  const std::string tag = Git(repo_, {"rev-parse", "v1"});
  const std::string tree = Git(repo_, {"rev-parse", "HEAD^{tree}"});
  const std::string absent(40, 'e');
  // Commits of every kind (root, merge, rename), a repeat, and names that
  // are no commit or not a full id.
  std::vector<std::string> asked = shas_;
  for (const std::string& odd : {shas_[2], tag, tree, absent, shas_[3].substr(0, 12)})
    asked.push_back(odd);
  Both([&](Client& c, const char* name) {
    auto lines = c.CommitLinesOf(dir, asked);
    auto renames = c.RenamesSince(dir, asked, "HEAD");
    for (const auto& sha : asked) {
      auto one = c.CommitLines(dir, sha);
      // Leaving an odd name out is allowed; answering it differently from CommitLines is not.
      if (auto it = lines.find(sha); it != lines.end()) {
        ASSERT_TRUE(one) << name << " " << sha;
        EXPECT_EQ(Describe(it->second), Describe(*one)) << name << " " << sha;
      }
      auto moved = c.Renames(dir, sha, "HEAD");
      if (auto it = renames.find(sha); it != renames.end()) {
        ASSERT_TRUE(moved) << name << " " << sha;
        EXPECT_EQ(it->second, *moved) << name << " " << sha;
      }
    }
    // Every commit is answered; what is left out is asked one at a time.
    for (const auto& sha : shas_) {
      // Without this a batched call that returned nothing would pass the comparisons above.
      EXPECT_TRUE(lines.count(sha)) << name << " " << sha;
      EXPECT_TRUE(renames.count(sha)) << name << " " << sha;
    }
    EXPECT_FALSE(lines.count(absent)) << name;
    // From the root to HEAD the one rename is the move of app.c.
    EXPECT_EQ(renames[shas_[0]].size(), 1u) << name;

    std::vector<std::string> paths = {"gen/out.c", "gen/deep/x.c",  "src/new/app.c",
                                      "",          "tab\there.txt", "gen/out.c"};
    // Besides ordinary files: a missing name, one with a space, a folder, the empty path and a
    // repeat. Each could upset a call that sends many paths in one go.
    std::vector<std::string> blamed = {"crlf.txt",     "src/new/app.c", "nope", "no pe",
                                       "quote\"d.txt", "caf\xe9.txt",   "src",  "",
                                       "crlf.txt"};
    auto blames = c.BlamesAt(dir, "HEAD", blamed);
    for (const auto& p : blamed) {
      auto one = c.Blame(dir, "HEAD", p);
      auto it = blames.find(p);
      if (it == blames.end()) continue;
      ASSERT_TRUE(one) << name << " " << p;
      ASSERT_EQ(it->second.size(), one->size()) << name << " " << p;
      for (size_t i = 0; i < one->size(); ++i) {
        EXPECT_EQ(it->second[i].sha, (*one)[i].sha) << name << " " << p << ":" << i;
        EXPECT_EQ(it->second[i].text, (*one)[i].text) << name << " " << p << ":" << i;
      }
    }
    for (const char* p : {"crlf.txt", "src/new/app.c", "nope", "no pe", "caf\xe9.txt"})
      EXPECT_TRUE(blames.count(p)) << name << " " << p;
    // A missing file is answered with no lines and not left out, so nobody has to ask for it
    // again.
    EXPECT_TRUE(blames["nope"].empty()) << name;
    EXPECT_EQ(blames["crlf.txt"].size(), 1u) << name;

    auto generated = c.GeneratedAmong(dir, paths);
    auto test = c.GeneratedMatcher(dir);
    // Six paths are asked and gen/out.c is among them twice, so five keys come back, the empty
    // path included. The size is checked before the loop, as operator[] would add any key that is
    // missing.
    EXPECT_EQ(generated.size(), 5u) << name;
    for (const auto& p : paths) EXPECT_EQ(generated[p], test(p)) << name << " " << p;
  });
}

TEST_F(ClientsAgree, ShallowHistory) {
  fs::path shallow = root() / "shallow";
  Git(root(), {"clone", "-q", "--depth", "1", "--branch", "feature", "file://" + repo_.string(),
               shallow.string()});
  std::string dir = shallow.string();
  std::string head = Git(shallow, {"rev-parse", "HEAD"});
  auto lines = builtin_.CommitLines(dir, head);
  ASSERT_FALSE(lines);
  // Only the beginning is compared: the text after the commit's name is the reason for the
  // failure, which is not fixed here.
  EXPECT_TRUE(lines.error().Message().starts_with("get parent of " + head + ": "))
      << lines.error().Message();
  // The missing parent reads as none: every file of the commit is created.
  auto range = builtin_.CodeChangesForRange(dir, head, head);
  EXPECT_FALSE(range.files.empty());
  for (const auto& f : range.files) EXPECT_EQ(f.status, "created") << f.path;
  // The clone's origin/HEAD is the branch itself: HEAD is its own merge
  // base and the branch has no commits of its own.
  EXPECT_TRUE(exec_.BranchCommitSHAs(dir)->empty());
  EXPECT_TRUE(builtin_.BranchCommitSHAs(dir)->empty());
}

// Calls that return plain values come back empty outside a repository, while CommitHeadInfo
// reports an error. The matcher must still be callable, and answers false.
TEST_F(ClientsAgree, OutsideARepository) {
  fs::create_directories(root() / "plain");
  std::string dir = (root() / "plain").string();
  Both([&](Client& c, const char* name) {
    EXPECT_TRUE(c.CodeChanges(dir).files.empty()) << name;
    EXPECT_TRUE(c.Context(dir).branch.empty()) << name;
    EXPECT_FALSE(c.CommitHeadInfo(dir)) << name;
    EXPECT_FALSE(c.GeneratedMatcher(dir)("x")) << name;
  });
  auto b = builtin_.CommitHeadInfo(dir);
  EXPECT_TRUE(b.error().Message().starts_with("open repo: ")) << b.error().Message();
}

TEST_F(ClientsAgree, Sha256RepositoryFailsCleanlyOnTheBuiltinSide) {
  auto repo = Init("sha256", {"--object-format=sha256"});
  std::string c = Commit(repo, {{"a.txt", "a\n"}}, "one");
  // SHA-256 names have 64 hex digits against 40 for SHA-1, so this confirms that the repository
  // really uses the other format.
  ASSERT_EQ(c.size(), 64u);
  std::string dir = repo.string();
  auto lines = exec_.CommitLines(dir, c);
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].added, std::vector<std::string>{"a"});
  auto blame = exec_.Blame(dir, "HEAD", "a.txt");
  ASSERT_TRUE(blame);
  ASSERT_EQ(blame->size(), 1u);
  // The whole 64-digit name has to come through blame, not its first 40 digits.
  EXPECT_EQ((*blame)[0].sha, c);
  auto sum = exec_.CodeChangesForCommits(dir, {c});
  ASSERT_EQ(sum.files.size(), 1u);
  EXPECT_EQ(sum.files[0].status, "created");
  auto b = builtin_.CommitHeadInfo(dir);
  // The built-in client must refuse when it opens the repository, with an error the caller can
  // see.
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("open repo: ")) << b.error().Message();
}

}  // namespace
}  // namespace qb::trace::git
