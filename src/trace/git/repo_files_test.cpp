/*
 * Tests the file readers in two ways: against git, on repositories built for each case, and on
 * short texts or altered bytes fed straight to the parsers. In the repository tests `plain` says
 * whether the reader must answer; if so its answer is compared with git's, and if not it must give
 * none. The client is asked in both kinds of case, so what the reader declines is still checked. A
 * case builds its repository first and sets its variables after that.
 */
#include "trace/git/repo_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>

#include "trace/git/client.h"
#include "trace/git/parse.h"
#include "trace/git/repo_fixture_test.h"
#include "trace/git/run.h"

namespace qb::trace::git {
namespace {

using testing::WriteText;

// Variables set for one case and removed after it.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars)
      : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  // Unset, not put back: a value a variable had before the case does not return.
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// `make` gets a fresh repository and may return another folder, such as `r / "b"`, which has no
// .git of its own, or a linked work tree. Cases are written as plain lists, so the order of the
// fields matters; `env` comes last so that it can be left out.
struct RepoCase {
  std::string name;
  std::function<fs::path(const fs::path&)> make;  // gives the folder to read
  bool plain;                                     // the files answer, not git
  std::vector<std::pair<std::string, std::string>> env = {};
};

class RepoFilesTest : public testing::GitFixture {
 protected:
  // The names hold bytes that a quoted or line-based listing would change, and "caf\xe9" is not
  // valid UTF-8. Other cases use HEAD~1, so there must be two commits.
  fs::path Base(const fs::path& r) {
    Commit(r,
           {{"a", "1\n"},
            {"b/c", "2\n"},
            {"sp ace", "3\n"},
            {"tab\there", "4\n"},
            {"new\nline", "5\n"},
            {"caf\xe9", "6\n"},
            {"x.sh", "#!/bin/sh\n"}},
           "one");
    fs::permissions(r / "x.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("a", r / "link");
    // No files are named: this commit takes in the executable bit and the link made just above.
    Commit(r, {}, "two");
    return r;
  }
  // In a linked work tree .git is a file naming a folder that holds the tree's own HEAD and index,
  // while branches and objects stay with the main repository. For `r7` the tree is its neighbour
  // `r7-wt`.
  fs::path Linked(const fs::path& r) {
    Base(r);
    fs::path wt = r.parent_path() / (r.filename().string() + "-wt");
    Git(r, {"worktree", "add", "-q", "-b", "other", wt.string()});
    // Staged in this tree alone, so reading the main repository's index by mistake would miss it.
    WriteText(wt / "only-here", "x\n");
    Git(wt, {"add", "only-here"});
    return wt;
  }
};

TEST_F(RepoFilesTest, StagedIndexAgreesWithLsFilesOrIsLeftToGit) {
  const RepoCase kCases[] = {
      {"names with spaces, tabs, line feeds and other bytes; a link; an executable",
       [&](const fs::path& r) { return Base(r); }, true},
      {"intent to add",
       [&](const fs::path& r) {
         Base(r);
         WriteText(r / "new", "n\n");
         Git(r, {"add", "-N", "new"});
         return r;
       },
       true},
      {"version 4",
       [&](const fs::path& r) {
         Base(r);
         // Version 4 stores each path as a change to the one before it, so names have to be
         // rebuilt in order.
         Git(r, {"update-index", "--index-version", "4"});
         return r;
       },
       true},
      {"a conflict",
       [&](const fs::path& r) {
         Base(r);
         Git(r, {"checkout", "-q", "-b", "side"});
         Commit(r, {{"a", "side\n"}}, "side");
         Git(r, {"checkout", "-q", "main"});
         // Both branches have now changed `a`, so the merge below stops with a conflict and leaves
         // `a` at stages 1 to 3 with no stage 0. That failure is wanted, which is why its result
         // is dropped.
         Commit(r, {{"a", "main\n"}}, "main");
         (void)base::RunProcess({.argv = {"git", "merge", "-q", "side"}, .cwd = r.string()});
         return r;
       },
       true},
      {"skip-worktree and a submodule's entry",
       [&](const fs::path& r) {
         std::string c = Commit(r, {{"a", "1\n"}}, "one");
         Git(r, {"update-index", "--skip-worktree", "a"});
         // Mode 160000 marks a submodule. Its id is a commit's, and --cacheinfo writes the entry
         // without needing a folder `sub`.
         Git(r, {"update-index", "--add", "--cacheinfo", "160000," + c + ",sub"});
         return r;
       },
       true},
      {"untracked cache",
       [&](const fs::path& r) {
         Base(r);
         Git(r, {"update-index", "--untracked-cache"});
         Git(r, {"status", "--porcelain"});
         return r;
       },
       true},
      {"no index yet", [](const fs::path& r) { return r; }, true},
      {"linked worktree", [&](const fs::path& r) { return Linked(r); }, true},
      {"split index",
       [&](const fs::path& r) {
         Base(r);
         // A split index keeps entries in a second, shared file, so the index file alone is not
         // the whole list.
         Git(r, {"update-index", "--split-index"});
         return r;
       },
       false},
      {"sparse index",
       [&](const fs::path& r) {
         Base(r);
         // A sparse index may hold one entry for a whole folder, where `ls-files` would list the
         // files in it.
         Git(r, {"sparse-checkout", "set", "--cone", "--sparse-index", "b"});
         return r;
       },
       false},
      {"a folder below the top", [&](const fs::path& r) { return Base(r) / "b"; }, false},
      {"another work tree set",
       [&](const fs::path& r) {
         Base(r);
         // This names the folder the work tree already has, yet the reader must still give none:
         // PlainConfig goes by the key and not by its value.
         Git(r, {"config", "core.worktree", r.string()});
         return r;
       },
       false},
      {"an included settings file",
       [&](const fs::path& r) {
         Base(r);
         Git(r, {"config", "include.path", "../extra"});
         return r;
       },
       false},
      {"another index named by the environment",
       [&](const fs::path& r) {
         Base(r);
         fs::copy_file(r / ".git/index", r / ".git/other-index");
         // The real index loses `a` while the copy keeps it, so reading the wrong one of the two
         // would show.
         Git(r, {"rm", "-q", "--cached", "a"});
         return r;
       },
       false,
       {{"GIT_INDEX_FILE", ".git/other-index"}}},
      {"an included file in the environment's settings",
       [&](const fs::path& r) { return Base(r); },
       false,
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "include.path"},
        {"GIT_CONFIG_VALUE_0", "/nonexistent"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path root = c.make(Init("r" + std::to_string(&c - kCases)));
    // Set only now, since a variable such as GIT_INDEX_FILE would also steer the git commands in
    // `make`. It lasts to the end of the round, so the reader, git and the client all see it.
    ScopedEnv env(c.env);
    // Files alone, and with the links (Base stages one).
    for (StagedKinds kinds : {StagedKinds::kFiles, StagedKinds::kFilesAndLinks}) {
      SCOPED_TRACE(kinds == StagedKinds::kFiles ? "files" : "files and links");
      auto fast = ReadStagedIndex(root.string(), kinds);
      ASSERT_EQ(fast.has_value(), c.plain);
      auto listing = ReadStagedIndexListing(root.string(), kinds);
      ASSERT_EQ(listing.has_value(), c.plain);
      if (listing) {
        std::map<std::string, std::string> listed_map;
        for (const auto& [path, id] : listing->files) {
          if (!listed_map.empty()) {
            // The last key of the map is the greatest path so far. Strictly less means that a
            // repeated path fails as well as one out of order.
            EXPECT_LT(listed_map.rbegin()->first, path);
          }
          listed_map.emplace(path, id);
        }
        EXPECT_EQ(listed_map, *fast);
      }
      // What the client asked git before the index file was read.
      auto listed = GitRawOutput(root.string(), {"ls-files", "--stage", "-z", "--"});
      ASSERT_TRUE(listed) << listed.error().Message();
      // With -z git ends entries with NUL and leaves paths unquoted, so a tab or line feed in a
      // name arrives unchanged.
      auto expected = ParseStagedIndex(*listed, kinds);
      ASSERT_TRUE(expected);
      if (fast) {
        EXPECT_EQ(*fast, *expected);
      }
      // Links must be absent from the files-only answer in every case. That they are present in
      // the other is checked for the first case alone, as some repositories have no `link`.
      if (kinds == StagedKinds::kFiles || &c == kCases) {
        EXPECT_EQ(expected->contains("link"), kinds == StagedKinds::kFilesAndLinks);
      }
      auto snap = ExecClient().SnapshotIndexOf(root.string(), kinds);
      ASSERT_TRUE(snap) << snap.error().Message();
      EXPECT_EQ(*snap, *expected);
      if (kinds == StagedKinds::kFiles) {
        EXPECT_EQ(*ExecClient().SnapshotIndex(root.string()), *expected);
      }
      // The listing form, from the file or from git, in the map's order.
      auto listed_snap = ExecClient().SnapshotIndexListing(root.string(), kinds);
      ASSERT_TRUE(listed_snap) << listed_snap.error().Message();
      using Entries = std::vector<std::pair<std::string, std::string>>;
      // Compared as vectors, so order and repeats count, not just the set of paths.
      EXPECT_EQ(Entries(listed_snap->files.begin(), listed_snap->files.end()),
                Entries(expected->begin(), expected->end()));
    }
  }
  // Such a repository has an `extensions` section in its config, which makes PlainConfig refuse it
  // before the index is read.
  fs::path sha256 = Init("sha256", {"--object-format=sha256"});
  Commit(sha256, {{"a", "1\n"}}, "one");
  EXPECT_FALSE(ReadStagedIndex(sha256.string()));
  EXPECT_FALSE(ReadStagedIndex((root() / "nothing-here").string()));
}

TEST_F(RepoFilesTest, StagedIndexOutOfGitsOrderIsLeftToGit) {
  fs::path r = Init("r");
  Commit(r, {{"a", "1\n"}, {"b", "2\n"}}, "one");
  auto bytes = base::ReadFile(r / ".git/index");
  ASSERT_TRUE(bytes);
  // The bytes as git wrote them must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(ParseStagedIndexFile(*bytes));
  // Version 2 entries of one-byte names take 72 bytes: "a" then "b".
  std::string swapped = *bytes;
  std::swap(swapped[12 + 62], swapped[12 + 72 + 62]);
  EXPECT_FALSE(ParseStagedIndexFile(swapped));
  EXPECT_FALSE(ParseStagedIndexListing(swapped));
  std::string twice = *bytes;
  twice[12 + 72 + 62] = 'a';
  EXPECT_FALSE(ParseStagedIndexFile(twice));
  EXPECT_FALSE(ParseStagedIndexListing(twice));
}

TEST_F(RepoFilesTest, HeadCommitAgreesWithGitOrIsLeftToIt) {
  const RepoCase kCases[] = {
      {"a loose branch and loose objects", [&](const fs::path& r) { return Base(r); }, true},
      {"packed refs and packed objects",
       [&](const fs::path& r) {
         Base(r);
         // gc moves the branch into packed-refs and the objects into a pack, so the id comes from
         // FindPackedRef, and HoldsObject has to search the .idx files.
         Git(r, {"gc", "-q"});
         return r;
       },
       true},
      {"detached",
       [&](const fs::path& r) {
         Base(r);
         // HEAD now holds the id itself, so no branch file is looked up.
         Git(r, {"checkout", "-q", "--detach", "HEAD~1"});
         return r;
       },
       true},
      {"no commit yet", [](const fs::path& r) { return r; }, true},
      {"a new branch beside packed ones",
       [&](const fs::path& r) {
         Base(r);
         Git(r, {"pack-refs", "--all"});
         // HEAD names `fresh`, which has no loose file and no line in packed-refs. FindPackedRef
         // then gives the empty text, which the reader passes on as "no commit yet" rather than
         // none.
         Git(r, {"checkout", "-q", "--orphan", "fresh"});
         return r;
       },
       true},
      {"linked worktree", [&](const fs::path& r) { return Linked(r); }, true},
      {"a replacement ref",
       [&](const fs::path& r) {
         Base(r);
         Git(r, {"replace", "HEAD", "HEAD~1"});
         return r;
       },
       false},
      {"a branch naming an object that is not there",
       [&](const fs::path& r) {
         Base(r);
         // Forty hex digits pass ParseRefFile, so it is HoldsObject that has to refuse this one.
         WriteText(r / ".git/refs/heads/main", std::string(40, 'e') + "\n");
         return r;
       },
       false},
      {"HEAD naming a ref outside the branches",
       [&](const fs::path& r) {
         Base(r);
         Git(r, {"update-ref", "refs/remotes/o/main", "HEAD"});
         // The ref exists and leads to a commit, but PlainBranchRef accepts names under
         // refs/heads/ only.
         Git(r, {"symbolic-ref", "HEAD", "refs/remotes/o/main"});
         return r;
       },
       false},
      {"a folder below the top", [&](const fs::path& r) { return Base(r) / "b"; }, false},
      {"a repository named by the environment",
       [&](const fs::path& r) { return Base(r); },
       false,
       {{"GIT_DIR", "/nonexistent"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path root = c.make(Init("h" + std::to_string(&c - kCases)));
    ScopedEnv env(c.env);
    ExecClient client;
    auto fast = ReadHeadCommit(root.string());
    ASSERT_EQ(fast.has_value(), c.plain);
    auto info = client.CommitHeadInfo(root.string());
    if (fast) {
      // An empty answer from the reader matches a client that finds no commit.
      EXPECT_EQ(*fast, info ? info->sha : "");
    }
    auto sha = HeadCommitSHA(client, root.string());
    ASSERT_EQ(sha.has_value(), info.has_value());
    if (sha) {
      EXPECT_EQ(*sha, info->sha);
    }
  }
  fs::path sha256 = Init("sha256", {"--object-format=sha256"});
  Commit(sha256, {{"a", "1\n"}}, "one");
  EXPECT_FALSE(ReadHeadCommit(sha256.string()));
}

// One line end is taken off and no more: `id + "\n\n"` still has one left and is refused.
// Upper-case digits and lengths of 39 or 64 are not ids here.
TEST(RepoFileReaders, RefFiles) {
  const std::string id(40, 'a');
  struct Case {
    std::string text;
    std::optional<RefFile> want;
  } kCases[] = {
      {"ref: refs/heads/main\n", RefFile{"", "refs/heads/main"}},
      {"ref: refs/heads/main", RefFile{"", "refs/heads/main"}},
      {id + "\n", RefFile{id, ""}},
      {id, RefFile{id, ""}},
      {"ref: \n", std::nullopt},
      {id + "\r\n", std::nullopt},
      {id + "\n\n", std::nullopt},
      {std::string(40, 'A') + "\n", std::nullopt},
      {std::string(39, 'a') + "\n", std::nullopt},
      {std::string(64, 'a') + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRefFile(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->id, c.want->id);
      EXPECT_EQ(got->target, c.want->target);
    }
  }
}

// The empty text means a well-formed file without the ref; none means the form itself is wrong, as
// with a missing last line end, the same ref twice, or a header after the first line.
TEST(RepoFileReaders, PackedRefs) {
  const std::string a(40, 'a'), b(40, 'b'), p(40, 'c');
  const std::string kHeader = "# pack-refs with: peeled fully-peeled sorted \n";
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the id of refs/heads/main
  } kCases[] = {
      {kHeader + a + " refs/heads/main\n" + b + " refs/tags/v1\n^" + p + "\n", a},
      {a + " refs/heads/main\n", a},
      {b + " refs/heads/other\n", ""},
      {"", ""},
      {a + " refs/heads/main", std::nullopt},
      {a + " refs/heads/main\n" + a + " refs/heads/main\n", std::nullopt},
      {a + "  refs/heads/main\n", std::nullopt},
      {"^" + p + "x\n", std::nullopt},
      {"garbage\n", std::nullopt},
      {a + " refs/heads/main\n" + kHeader, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindPackedRef(c.text, "refs/heads/main"), c.want);
  }
}

// `worktree` counts only under `core`, in any letter case and also on the section's own line. For
// `bare = no ; said so` the value is cut at the first space, leaving "no".
TEST(RepoFileReaders, PlainConfig) {
  struct Case {
    std::string text;
    bool plain;
  } kCases[] = {
      {"[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tfilemode = true\n", true},
      {"[core]\n\tbare = no ; said so\n[remote \"origin\"]\n\turl = x\n", true},
      {"[user]\n\tworktree = x\n", true},
      {"[core]\n\tbare = true\n", false},
      {"[core]\n\tbare\n", false},
      {"[Core]\n\tWorkTree = ../x\n", false},
      {"[core] worktree = ../x\n", false},
      {"[extensions]\n\tobjectformat = sha256\n", false},
      {"[Extensions]\n\tworktreeConfig = true\n", false},
      {"[include]\n\tpath = x\n", false},
      {"[includeIf \"gitdir:/x/\"]\n\tpath = x\n", false},
      {"[core]\n\tbare = false \\\n", false},
      {"[core\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PlainConfig(c.text), c.plain);
  }
}

TEST_F(RepoFilesTest, PackIndexLookups) {
  fs::path r = Init("r");
  std::string head = Commit(r, {{"a", "1\n"}}, "one");
  Git(r, {"gc", "-q"});
  std::string idx;
  for (const auto& e : fs::directory_iterator(r / ".git/objects/pack"))
    if (e.path().extension() == ".idx") idx = *base::ReadFile(e.path());
  ASSERT_FALSE(idx.empty());
  // Turns two hex digits into one byte, so 40 digits give the 20 bytes PackIndexHolds requires.
  auto raw = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  };
  EXPECT_EQ(PackIndexHolds(idx, raw(head)), true);
  // First byte 255 searches from fan-out slot 254 to slot 255, the end of the table. Below, first
  // byte 0 has no slot before it, so its search starts at 0.
  EXPECT_EQ(PackIndexHolds(idx, raw(std::string(40, 'f'))), false);
  EXPECT_EQ(PackIndexHolds(idx, raw(std::string(40, '0'))), false);
  std::string bad_magic = idx, version_1 = idx, short_fanout = idx;
  bad_magic[1] = 'x';
  // The version is a big-endian number at bytes 4 to 7, so byte 7 is its lowest.
  version_1[7] = 1;
  short_fanout[8 + 255 * 4] = '\x7f';  // more objects than the file holds
  // 1000 bytes is short of the 8 + 1024 + 40 = 1072 that even an empty index takes.
  for (const std::string& b : {bad_magic, version_1, short_fanout, idx.substr(0, 1000)}) {
    // On an optional this checks for none; an answer of `false` would fail here. That is why the
    // lookups above compare with EXPECT_EQ.
    EXPECT_FALSE(PackIndexHolds(b, raw(head)));
  }
  EXPECT_FALSE(PackIndexHolds(idx, "short"));
}

}  // namespace
}  // namespace qb::trace::git
