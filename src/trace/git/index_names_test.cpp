#include "trace/git/index_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "trace/git/libgit.h"
#include "trace/git/repo_files.h"
#include "trace/git/repo_fixture_test.h"
#include "trace/git/worktree.h"

namespace qb::trace::git {
namespace {

using testing::WriteText;

class IndexNamesTest : public testing::GitFixture {
 protected:
  // The names as the repository library reads them.
  std::vector<std::string> LibraryNames(const fs::path& root) {
    auto repo = OpenRepository(root.string());
    if (!repo) return {};
    git_index* ix = nullptr;
    if (git_repository_index(&ix, repo->get()) != 0) return {};
    IndexPtr index(ix);
    std::vector<std::string> out;
    for (size_t i = 0; i < git_index_entrycount(index.get()); ++i)
      out.emplace_back(git_index_get_byindex(index.get(), i)->path);
    return out;
  }

  // The files git's own comparison reports as differing from the index, of
  // those the walk lists.
  std::vector<std::string> DiffFiles(const fs::path& root,
                                     const std::vector<CachedHashView>& walked) {
    std::vector<std::string> out;
    std::string raw = Git(root, {"diff-files", "--name-only", "-z", "--"}) + '\0';
    for (size_t at = 0, end; (end = raw.find('\0', at)) != std::string::npos; at = end + 1) {
      std::string name = raw.substr(at, end - at);
      bool listed = std::any_of(walked.begin(), walked.end(),
                                [&](const CachedHashView& v) { return v.path == name; });
      if (!name.empty() && listed) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(IndexNamesTest, PlainFormsAgreeWithTheLibraryOthersAreLeftToIt) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;  // gives the work tree to read
    bool plain;
  };
  auto base = [&](const fs::path& r) {
    Commit(r, {{"a", "1\n"}, {"b/c", "2\n"}, {"sp ace", "3\n"}, {"caf\xc3\xa9/d", "4\n"}}, "one");
    return r;
  };
  const Case kCases[] = {
      {"version 2 with a cached tree", base, true},
      {"version 3: intent to add",
       [&](const fs::path& r) {
         base(r);
         WriteText(r / "new", "n\n");
         Git(r, {"add", "-N", "new"});
         return r;
       },
       true},
      {"version 4: compressed names",
       [&](const fs::path& r) {
         base(r);
         Commit(r, {{"b/cd", "5\n"}, {"a", ""}, {"b/x/y/z", "6\n"}}, "two");
         Git(r, {"update-index", "--index-version", "4"});
         return r;
       },
       true},
      {"a conflict's three stages",
       [&](const fs::path& r) {
         base(r);
         Git(r, {"checkout", "-q", "-b", "side"});
         Commit(r, {{"a", "side\n"}}, "side");
         Git(r, {"checkout", "-q", "main"});
         Commit(r, {{"a", "main\n"}}, "main");
         base::ProcessOptions po{.argv = {"git", "merge", "-q", "side"}, .cwd = r.string()};
         (void)base::RunProcess(po);
         return r;
       },
       true},
      {"untracked cache",
       [&](const fs::path& r) {
         base(r);
         Git(r, {"update-index", "--untracked-cache"});
         Git(r, {"status", "--porcelain"});
         return r;
       },
       true},
      {"no index yet", [](const fs::path& r) { return r; }, true},
      {"linked worktree",
       [&](const fs::path& r) {
         base(r);
         Git(r, {"worktree", "add", "-q", "-b", "other",
                 (r.parent_path() / (r.filename().string() + "-wt")).string()});
         fs::path wt = r.parent_path() / (r.filename().string() + "-wt");
         WriteText(wt / "only-here", "x\n");
         Git(wt, {"add", "only-here"});
         return wt;
       },
       true},
      {"split index",
       [&](const fs::path& r) {
         base(r);
         Git(r, {"update-index", "--split-index"});
         return r;
       },
       false},
      {"sparse index",
       [&](const fs::path& r) {
         base(r);
         Git(r, {"sparse-checkout", "set", "--cone", "--sparse-index", "b"});
         return r;
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path repo = Init("r" + std::to_string(&c - kCases));
    fs::path root = c.make(repo);
    auto names = ReadIndexNames(root.string());
    ASSERT_EQ(names.has_value(), c.plain);
    if (names) {
      EXPECT_EQ(*names, LibraryNames(root));
    }
  }
  fs::path sha256 = Init("sha256", {"--object-format=sha256"});
  Commit(sha256, {{"a", "1\n"}}, "one");
  EXPECT_FALSE(ReadIndexNames(sha256.string()));
  EXPECT_FALSE(ReadIndexNames((root() / "nothing-here").string()));
}

TEST_F(IndexNamesTest, DamagedFilesGiveNone) {
  fs::path r = Init("r");
  Commit(r, {{"a", "1\n"}, {"b/c", "2\n"}}, "one");
  auto bytes = base::ReadFile(r / ".git/index");
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(ParseIndexNames(*bytes));
  std::string header_only = bytes->substr(0, 12);
  header_only.append(20, '\0');
  std::string bad_magic = *bytes;
  bad_magic[3] = 'D';
  std::string version_5 = *bytes;
  version_5[7] = 5;
  std::string huge_count = *bytes;
  huge_count[8] = '\x7f';
  std::string bad_length = *bytes;
  bad_length[12 + 61] = char(bad_length[12 + 61] + 1);  // the first name's length
  const std::string kBad[] = {"",
                              "DIRC",
                              header_only,
                              bad_magic,
                              version_5,
                              huge_count,
                              bad_length,
                              bytes->substr(0, 12 + 62),
                              bytes->substr(0, bytes->size() - 21)};
  for (const std::string& b : kBad) {
    EXPECT_FALSE(ParseIndexNames(b)) << b.size();
  }
}

TEST_F(IndexNamesTest, ChangedSinceStagedAgreesWithDiffFiles) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> want;
  };
  auto edit = [](const char* text) { return [=](const fs::path& r) { WriteText(r / "a", text); }; };
  const Case kCases[] = {
      {"nothing changed", [](const fs::path&) {}, {}},
      {"rewritten at the same size", edit("X\n"), {"a"}},
      {"grown", edit("1\nmore\n"), {"a"}},
      {"its times alone changed",
       [](const fs::path& r) {
         fs::last_write_time(r / "b/c", fs::last_write_time(r / "b/c") - std::chrono::hours(50));
       },
       {"b/c"}},
      {"made executable",
       [](const fs::path& r) {
         fs::permissions(r / "a", fs::perms::owner_exec, fs::perm_options::add);
       },
       {"a"}},
      {"assumed unchanged",
       [&](const fs::path& r) {
         Git(r, {"update-index", "--assume-unchanged", "a"});
         WriteText(r / "a", "changed\n");
       },
       {}},
      {"outside the sparse checkout",
       [&](const fs::path& r) {
         Git(r, {"update-index", "--skip-worktree", "a"});
         WriteText(r / "a", "changed\n");
       },
       {}},
      {"added with intent",
       [&](const fs::path& r) {
         WriteText(r / "new", "n\n");
         Git(r, {"add", "-N", "new"});
       },
       {"new"}},
      {"deleted, and one untracked",
       [](const fs::path& r) {
         fs::remove(r / "a");
         WriteText(r / "z", "untracked\n");
       },
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path r = Init("r" + std::to_string(&c - kCases));
    Commit(r, {{"a", "1\n"}, {"b/c", "2\n"}, {"sp ace", "3\n"}}, "one");
    c.change(r);
    auto staged = ReadStagedIndexListing(r.string());
    ASSERT_TRUE(staged);
    ASSERT_EQ(staged->stats.size(), staged->files.size());
    auto walked = ListWorktreeCached(r.string(), {});
    ASSERT_TRUE(walked) << walked.error().Message();
    auto changed = ChangedSinceStaged(r.string(), *staged, walked->files);
    EXPECT_EQ(changed, c.want);
    EXPECT_EQ(changed, DiffFiles(r, walked->files));
  }
}

TEST_F(IndexNamesTest, ChangedSinceStagedLetsContentDecideRacyEntries) {
  fs::path r = Init("r");
  Commit(r, {{"a", "1\n"}}, "one");
  auto walked = ListWorktreeCached(r.string(), {});
  ASSERT_TRUE(walked);
  const std::string other = Git(r, {"hash-object", "--stdin"}, "2\n");
  struct Case {
    std::string name;
    int64_t written_after;  // seconds from the entry's staging to the index's writing
    bool other_blob;        // the index names other content than the file's
    bool smudged;           // git's mark of an entry it must look into: size 0
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"racy, the file is the staged blob", 0, false, false, {}},
      {"racy, the file is other content", 0, true, false, {"a"}},
      {"written later: stat data are trusted", 1, true, false, {}},
      {"smudged", 1, false, true, {"a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto staged = ReadStagedIndexListing(r.string());
    ASSERT_TRUE(staged);
    ASSERT_EQ(staged->stats.size(), 1u);
    staged->written_sec = int64_t(staged->stats[0].mod_sec) + c.written_after;
    if (c.other_blob) staged->files[0].second = other;
    if (c.smudged) staged->stats[0].size = 0;
    EXPECT_EQ(ChangedSinceStaged(r.string(), *staged, walked->files), c.want);
  }
}

// The table of content hashes decides a racy entry it knows without the
// file being read; one it does not know is read, and remembered only where
// the listing's hash is settled.
TEST_F(IndexNamesTest, ChangedSinceStagedTakesKnownContentFromTheTable) {
  // The content's hash and blobs are the same in every case's repository.
  const std::string hash = "4355a46b19d348dc2f57c046f8ef63d4538ebb936000f3c9ee954a27460dd865";
  const std::string staged_blob = "d00491fd7e5bb6fa28c517a0bb32b8b506539d4d";
  const std::string other = "0cfbf08886fca9a91cb753ec8734c84fcbe52c9f";
  using Table = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Table table;        // content hash -> blob, as the store keeps it
    bool file_differs;  // the file's bytes are changed to "2\n" behind the listing
    bool settled;       // the listing's hash is old enough to be kept
    std::vector<std::string> want;
    Table want_used;
  };
  const Case kCases[] = {
      {"known as the staged blob: not read",
       {{hash, staged_blob}},
       true,
       true,
       {},
       {{hash, staged_blob}}},
      {"known as other content",
       {{hash, other}, {"f00d", other}},
       false,
       true,
       {"a"},
       {{hash, other}}},
      {"unknown, read, the staged blob", {{"f00d", other}}, false, true, {}, {{hash, staged_blob}}},
      {"unknown, read, a listing not settled", {}, false, false, {}, {}},
      {"unknown, read, other content", {}, true, true, {"a"}, {}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path r = Init("r" + std::to_string(n++));
    Commit(r, {{"a", "1\n"}}, "one");
    ASSERT_EQ(Git(r, {"rev-parse", "HEAD:a"}), staged_blob);
    auto walked = ListWorktreeCached(r.string(), {});
    ASSERT_TRUE(walked);
    ASSERT_EQ(walked->files.size(), 1u);
    ASSERT_EQ(walked->files[0].hash, hash);
    auto staged = ReadStagedIndexListing(r.string());
    ASSERT_TRUE(staged);
    staged->written_sec = int64_t(staged->stats[0].mod_sec);
    std::vector<CachedHashView> files = walked->files;
    files[0].cached = c.settled;
    if (c.file_differs) {
      // Same size and times: only the bytes tell.
      struct stat st;
      ASSERT_EQ(::stat((r / "a").c_str(), &st), 0);
      WriteText(r / "a", "2\n");
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (r / "a").c_str(), times, 0), 0);
    }
    const BlobIDList ids(c.table.begin(), c.table.end());
    BlobIDList used;
    EXPECT_EQ(ChangedSinceStaged(r.string(), *staged, files, ids, &used), c.want);
    Table used_table;
    for (const auto& [content, blob] : used) used_table.emplace(content, blob);
    EXPECT_EQ(used_table, c.want_used);
    EXPECT_EQ(used.size(), used_table.size());
  }
}

}  // namespace
}  // namespace qb::trace::git
