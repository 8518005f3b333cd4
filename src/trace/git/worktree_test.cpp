#include "trace/git/worktree.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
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

// The listing holds each symbolic link git would see, hashed as the text
// git stores for it and never followed: not into a folder, not to a file,
// dangling or not. Its stat data serve the cache as a file's do.
TEST_F(WorktreeTest, ListingHoldsLinksAsTheirText) {
  auto repo = Init("links");
  WriteText(repo / ".gitignore", "*.log\nbuilt/\n");
  WriteText(repo / "src/a.c", "a\n");
  struct Case {
    const char* path;
    const char* target;
    bool listed;
  };
  const Case kCases[] = {
      {"to-file", "src/a.c", true},
      {"src/up", "..", true},  // a folder above: not entered
      {"top", "/", true},      // a folder outside the tree
      {"dangling", "no/such", true},
      {"noise.log", "src/a.c", false},  // ignored as a file is
      {"built", "src", true},           // a folder-only rule does not match a link
  };
  for (const Case& c : kCases) fs::create_symlink(c.target, repo / c.path);

  auto listed = ListWorktreeCached(repo.string(), {});
  ASSERT_TRUE(listed) << listed.error().Message();
  std::map<std::string, CachedHashView> by_path;
  for (const CachedHashView& f : listed->files) by_path.emplace(f.path, f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto it = by_path.find(c.path);
    ASSERT_EQ(it != by_path.end(), c.listed);
    if (!c.listed) continue;
    EXPECT_TRUE(it->second.link);
    EXPECT_EQ(it->second.hash, base::Sha256Hex(c.target));
  }
  EXPECT_FALSE(by_path.at("src/a.c").link);
  EXPECT_EQ(by_path.size(), 7u) << "a followed link lists what it points to";
  // What git itself sees besides its ignore file.
  std::set<std::string> paths;
  for (const auto& [p, f] : by_path) paths.insert(p);
  std::string untracked = Git(repo, {"ls-files", "-o", "--exclude-standard"});
  std::set<std::string> git_paths;
  for (size_t at = 0; at < untracked.size();) {
    size_t nl = untracked.find('\n', at);
    git_paths.insert(untracked.substr(at, nl - at));
    at = nl == std::string::npos ? untracked.size() : nl + 1;
  }
  EXPECT_EQ(paths, git_paths);

  // Once old enough, a link is served from the cache like a file; one
  // pointed elsewhere is another link, hashed again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto old = ListWorktreeCached(repo.string(), {});
  ASSERT_TRUE(old);
  std::vector<CachedHashView> cache;
  for (CachedHashView e : old->files) {
    ASSERT_TRUE(e.cached) << e.path;
    e.hash = e.path;  // a mark only the cache can give
    cache.push_back(e);
  }
  fs::remove(repo / "dangling");
  fs::create_symlink("src", repo / "dangling");
  auto warm = ListWorktreeCached(repo.string(), cache);
  ASSERT_TRUE(warm);
  for (const CachedHashView& f : warm->files)
    EXPECT_EQ(f.hash, f.path == "dangling" ? base::Sha256Hex("src") : std::string(f.path))
        << f.path;
}

// Runs `f` with the calling thread allowed one processor, so the walk
// starts no threads of its own.
template <typename F>
auto OnOneProcessor(F f) {
  cpu_set_t all, one;
  EXPECT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  EXPECT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  auto r = f();
  EXPECT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  return r;
}

// A tree big enough to be walked on several threads gives the listing that
// one thread gives: the same files in the same order, ignore rules and
// tracked exceptions applied in every folder, and each file's cached entry
// found among cache entries of other and missing paths.
TEST_F(WorktreeTest, ParallelWalkMatchesOneThread) {
  auto repo = Init("p");
  WriteText(repo / ".gitignore", "*.tmp\nskip/\n");
  WriteText(repo / "d3/.gitignore", "*.txt\n!keep*.txt\n");
  std::vector<std::string> want;
  for (int i = 0; i < 1600; ++i) {
    std::string p = fmt::format("d{}/e{}/f{:04}.txt", i % 13, i % 7, i);
    if (i % 50 == 0) p = fmt::format("d{}/top{}.txt", i % 13, i);
    if (i % 97 == 0) p = fmt::format("d{}/e{}/deeper/g/h{}.txt", i % 5, i % 3, i);
    WriteText(repo / p, fmt::format("{}\n", i));
  }
  for (int i = 0; i < 40; ++i) {
    WriteText(repo / fmt::format("d{}/x{}.tmp", i % 13, i), "ignored\n");
    WriteText(repo / fmt::format("skip/s{}.txt", i), "ignored folder\n");
    WriteText(repo / fmt::format("d3/keep{}.txt", i), "kept\n");
  }
  WriteText(repo / "skip/tracked.txt", "tracked\n");
  WriteText(repo / "d4/e1/tracked.tmp", "tracked\n");
  Git(repo, {"add", "-f", "skip/tracked.txt", "d4/e1/tracked.tmp"});

  auto compare = [](const WorktreeListing& a, const WorktreeListing& b) {
    ASSERT_EQ(a.files.size(), b.files.size());
    for (size_t i = 0; i < a.files.size(); ++i) {
      EXPECT_TRUE(a.files[i].SameEntry(b.files[i])) << a.files[i].path << " " << b.files[i].path;
      EXPECT_EQ(a.files[i].cached, b.files[i].cached) << a.files[i].path;
    }
  };
  auto many = ListWorktreeCached(repo.string(), {});
  auto one = OnOneProcessor([&] { return ListWorktreeCached(repo.string(), {}); });
  ASSERT_TRUE(many && one);
  compare(*many, *one);
  std::set<std::string> paths;
  for (const auto& f : many->files) paths.emplace(f.path);
  EXPECT_TRUE(paths.count("skip/tracked.txt") && paths.count("d4/e1/tracked.tmp"));
  EXPECT_TRUE(paths.count("d3/keep7.txt"));
  EXPECT_FALSE(paths.count("d3/e3/f0003.txt") || paths.count("skip/s1.txt"));
  EXPECT_TRUE(std::is_sorted(many->files.begin(), many->files.end(),
                             [](const auto& x, const auto& y) { return x.path < y.path; }));

  // Cached from now on: every file's entry names its own path, so a file
  // matched with a neighbour's entry would show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto listed = ListWorktreeCached(repo.string(), {});
  ASSERT_TRUE(listed);
  std::vector<std::string> marks;
  marks.reserve(listed->files.size() * 2);
  std::vector<CachedHashView> cache;
  for (size_t i = 0; i < listed->files.size(); ++i) {
    CachedHashView e = listed->files[i];
    ASSERT_TRUE(e.cached) << e.path;
    if (i % 11 == 0) continue;  // not in the cache: read again
    marks.push_back(fmt::format("cache of {}", e.path));
    e.hash = marks.back();
    cache.push_back(e);
    if (i % 5 == 0) {  // an entry of a path that is gone, between two files
      marks.push_back(std::string(e.path) + "-gone");
      CachedHashView gone = e;
      gone.path = marks.back();
      cache.push_back(gone);
    }
  }
  auto warm = ListWorktreeCached(repo.string(), cache);
  auto warm_one = OnOneProcessor([&] { return ListWorktreeCached(repo.string(), cache); });
  ASSERT_TRUE(warm && warm_one);
  compare(*warm, *warm_one);
  ASSERT_EQ(warm->files.size(), listed->files.size());
  for (size_t i = 0; i < warm->files.size(); ++i) {
    const CachedHashView& f = warm->files[i];
    EXPECT_EQ(f.hash, i % 11 == 0 ? listed->files[i].hash : "cache of " + std::string(f.path));
  }

  // The cache read while the threads walk: a slow read leaves every folder
  // listed before it waiting for its comparison, a quick one few or none;
  // a wrong guess of its size changes only whether threads start.
  struct Case {
    const char* name;
    int read_ms;
    size_t expected;
    bool one_processor;
  } kCases[] = {
      {"quick read", 0, cache.size(), false},
      {"slow read", 30, cache.size(), false},
      {"slow read, no size known", 30, 0, false},
      {"slow read, one processor", 30, cache.size(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    auto read = [&]() -> const std::vector<CachedHashView>& {
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.read_ms));
      return cache;
    };
    auto walk = [&] { return ListWorktreeCached(repo.string(), c.expected, read); };
    auto late = c.one_processor ? OnOneProcessor(walk) : walk();
    ASSERT_TRUE(late);
    EXPECT_EQ(reads, 1);
    compare(*late, *warm_one);
  }
  int reads = 0;
  auto missing = ListWorktreeCached((root() / "missing").string(), 0,
                                    [&]() -> const std::vector<CachedHashView>& {
                                      ++reads;
                                      return cache;
                                    });
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->files.empty());
  EXPECT_EQ(reads, 1);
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
