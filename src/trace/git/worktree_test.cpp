#include "trace/git/worktree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/hash.h"
#include "base/process.h"
#include "trace/git/ignore.h"
#include "trace/git/repo_fixture_test.h"

namespace qb::trace::git {
namespace {

using testing::GitFixture;
using testing::WriteText;
namespace fs = std::filesystem;

class WorktreeTest : public GitFixture {};

TEST_F(WorktreeTest, WhatGitWouldSee) {
  auto repo = Init("w");
  WriteText(repo / ".gitignore", "*.log\nbuild/\n");
  WriteText(repo / ".git/info/exclude", "secret.txt\n");
  WriteText(repo / "build/tracked.o", "t\n");
  WriteText(repo / "tracked.log", "kept\n");
  Git(repo, {"add", "-f", "build/tracked.o", "tracked.log"});
  Commit(repo, {{"src/a.c", "a\n"}, {"sub/.gitignore", "local.tmp\n"}}, "one");
  WriteText(repo / "build/untracked.o", "u\n");
  WriteText(repo / "noise.log", "n\n");
  WriteText(repo / "secret.txt", "s\n");
  WriteText(repo / "sub/local.tmp", "l\n");
  WriteText(repo / "local.tmp", "not ignored at the top\n");
  WriteText(repo / "nested/.git/config", "never entered\n");
  WriteText(repo / "linked/.git", "gitdir: elsewhere\n");
  fs::create_symlink("src/a.c", repo / "link.c");

  auto snap = SnapshotWorktreeCached(repo.string(), {});
  ASSERT_TRUE(snap) << snap.error().Message();
  std::set<std::string> paths;
  for (const auto& [p, h] : snap->hashes) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{".gitignore", "build/tracked.o", "tracked.log", "src/a.c",
                                          "sub/.gitignore", "local.tmp", "linked/.git"}));
  EXPECT_EQ(snap->hashes["src/a.c"], base::Sha256Hex("a\n"));
  // Everything was written just now: hashed, but none of it cached yet.
  EXPECT_TRUE(snap->cache.empty());

  auto none = SnapshotWorktreeCached((root() / "missing").string(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hashes.empty());
}

TEST_F(WorktreeTest, CacheServesFilesOlderThanTwoSeconds) {
  auto repo = root() / "c";
  WriteText(repo / "a.txt", "a\n");
  WriteText(repo / "b.txt", "b\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto first = SnapshotWorktreeCached(repo.string(), {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->cache.size(), 2u);
  // A cached entry with the same stat data is believed without reading.
  HashCache cache = first->cache;
  cache["a.txt"].hash = "from-cache";
  auto second = SnapshotWorktreeCached(repo.string(), cache);
  EXPECT_EQ(second->hashes["a.txt"], "from-cache");
  // A changed size is read again, even with equal content elsewhere.
  cache["b.txt"].size += 1;
  cache["b.txt"].hash = "stale";
  EXPECT_EQ(SnapshotWorktreeCached(repo.string(), cache)->hashes["b.txt"], base::Sha256Hex("b\n"));
  // A file changed just now is hashed and left out of the cache.
  WriteText(repo / "a.txt", "new\n");
  auto third = SnapshotWorktreeCached(repo.string(), cache);
  EXPECT_EQ(third->hashes["a.txt"], base::Sha256Hex("new\n"));
  EXPECT_FALSE(third->cache.count("a.txt"));
  fs::remove(repo / "b.txt");
  EXPECT_FALSE(SnapshotWorktreeCached(repo.string(), cache)->cache.count("b.txt"));
}

TEST_F(WorktreeTest, UnreadableRootFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  auto repo = root() / "locked";
  WriteText(repo / "a.txt", "a\n");
  fs::permissions(repo, fs::perms::none);
  auto snap = SnapshotWorktreeCached(repo.string(), {});
  fs::permissions(repo, fs::perms::owner_all);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Message().starts_with("read work tree "));
}

// Our matcher against git's own on generated paths.
TEST_F(WorktreeTest, IgnoreRulesAgreeWithGit) {
  auto repo = Init("ig");
  WriteText(repo / ".gitignore",
            "# comment\n*.log\n!keep.log\nbuild/\n/top-only\ndocs/**/*.tmp\n**/cache\n"
            "a/**\n[bc].x\n?.q\n\\#hash\ntrail \\ \nsub/deep/\n!build/keep\n");
  WriteText(repo / ".git/info/exclude", "n.txt\n!n.txt\nexcluded*\n");
  WriteText(repo / "sub/.gitignore", "only-in-sub\n/anchored\n!x.log\n*.q\n");
  const char* dirs[] = {"a", "b", "docs", "build", "sub", "cache", "deep", "top-only", "x"};
  const char* names[] = {"keep.log", "x.log",       "b.x",       "d.x",      "z.q",    "zz.q",
                         "f.tmp",    "#hash",       "n.txt",     "top-only", "cache",  "keep",
                         "anchored", "only-in-sub", "excluded1", "trail  ",  "plain.c"};
  std::mt19937 rng(7);
  std::vector<std::string> paths;
  while (paths.size() < 200) {
    int depth = static_cast<int>(rng() % 4);
    std::string p;
    for (int i = 0; i < depth; ++i) p += std::string(dirs[rng() % std::size(dirs)]) + "/";
    p += names[rng() % std::size(names)];
    // A name used as a file cannot also be a folder.
    bool clash = false;
    for (const auto& q : paths)
      if (q.starts_with(p + "/") || p.starts_with(q + "/")) clash = true;
    if (clash || std::find(paths.begin(), paths.end(), p) != paths.end()) continue;
    paths.push_back(p);
    WriteText(repo / p, "x\n");
  }
  std::string input;
  for (const auto& p : paths) input += p + '\0';
  base::ProcessOptions po{.argv = {"git", "check-ignore", "--no-index", "--stdin", "-z"},
                          .stdin_text = input,
                          .cwd = repo.string()};
  auto r = base::RunProcess(po);
  ASSERT_TRUE(r);
  std::set<std::string> git_ignored;
  std::string_view out = r->stdout_text;
  while (!out.empty()) {
    size_t z = out.find('\0');
    git_ignored.emplace(out.substr(0, z));
    out.remove_prefix(z == std::string_view::npos ? out.size() : z + 1);
  }
  auto snap = SnapshotWorktreeCached(repo.string(), {});
  ASSERT_TRUE(snap);
  int ignored = 0;
  for (const auto& p : paths) {
    bool ours = !snap->hashes.count(p);
    ignored += ours;
    EXPECT_EQ(ours, git_ignored.count(p) > 0) << p;
  }
  EXPECT_GT(ignored, 20);
  EXPECT_LT(ignored, 180);
}

TEST(WildMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } kCases[] = {
      {"*.c", "a.c", true},        {"*.c", "d/a.c", false},    {"**/a", "x/y/a", true},
      {"**/a", "a", true},         {"a/**", "a/b/c", true},    {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true}, {"a?c", "a/c", false},      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},    {"[[:digit:]]", "7", true}, {"\\*", "*", true},
      {"a*b*c", "aXbYc", true},    {"x**y", "x/y", false},     {"[[:bogus:]]", "a", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(WildMatch(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace qb::trace::git
