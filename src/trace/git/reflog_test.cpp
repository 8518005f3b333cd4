#include "trace/git/reflog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "trace/git/repo_fixture_test.h"

namespace qb::trace::git {
namespace {

using testing::GitFixture;
using testing::WriteText;
namespace fs = std::filesystem;

class ReflogTest : public GitFixture {};

TEST_F(ReflogTest, FileReflogFromAPosition) {
  auto repo = Init("r");
  std::string dir = repo.string();
  auto zero = HeadReflogPos(dir);
  ASSERT_TRUE(zero) << zero.error().Message();
  EXPECT_EQ(*zero, ReflogPos{});
  EXPECT_TRUE(HeadReflogSince(dir, *zero)->empty());
  std::string c1 = Commit(repo, {{"a", "a\n"}}, "one");
  auto first = HeadReflogSince(dir, *zero);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(IsZeroOID((*first)[0].old_sha));
  EXPECT_EQ((*first)[0].new_sha, c1);
  EXPECT_EQ((*first)[0].message, "commit (initial): one");

  auto pos = *HeadReflogPos(dir);
  EXPECT_GT(pos.offset, 0);
  std::string c2 = Commit(repo, {{"b", "b\n"}}, "two");
  std::string c3 = Commit(repo, {{"c", "c\n"}}, "three");
  auto two = *HeadReflogSince(dir, pos);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].new_sha, c2);
  EXPECT_EQ(two[1].old_sha, two[0].new_sha);
  EXPECT_EQ(two[1].new_sha, c3);

  // Expired or rewritten: the position no longer fits.
  fs::resize_file(repo / ".git/logs/HEAD", 10);
  auto shorter = HeadReflogSince(dir, pos);
  ASSERT_FALSE(shorter);
  EXPECT_TRUE(base::Is(shorter.error(), ErrReflogRewritten()));
  fs::remove(repo / ".git/logs/HEAD");
  EXPECT_TRUE(base::Is(HeadReflogSince(dir, pos).error(), ErrReflogRewritten()));
  EXPECT_TRUE(HeadReflogSince(dir, ReflogPos{})->empty());

  WriteText(repo / ".git/logs/HEAD", "garbage-without-fields\n");
  auto bad = HeadReflogSince(dir, ReflogPos{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse HEAD reflog line \"garbage-without-fields\"");
  WriteText(repo / ".git/logs/HEAD", "a b\t" + std::string(1 << 20, 'x') + "\n");
  auto long_line = HeadReflogSince(dir, ReflogPos{});
  ASSERT_FALSE(long_line);
  EXPECT_TRUE(long_line.error().Message().starts_with("read HEAD reflog: "));
}

TEST_F(ReflogTest, LinkedWorktreeReadsItsOwnReflog) {
  auto repo = Init("main-tree");
  Commit(repo, {{"a", "a\n"}}, "one");
  Git(repo, {"worktree", "add", "-q", (root() / "linked").string(), "-b", "other"});
  fs::path linked = root() / "linked";
  auto pos = *HeadReflogPos(linked.string());
  Commit(repo, {{"b", "b\n"}}, "on main");
  EXPECT_TRUE(HeadReflogSince(linked.string(), pos)->empty());
  std::string c = Commit(linked, {{"c", "c\n"}}, "on linked");
  auto moves = *HeadReflogSince(linked.string(), pos);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].new_sha, c);
}

TEST_F(ReflogTest, CommitPaths) {
  auto repo = Init("paths");
  std::string c1 =
      Commit(repo, {{"a.txt", "a\n"}, {"d/b.txt", "b\n"}, {"tab\tname", "t\n"}}, "one");
  auto all = CommitPaths(repo.string(), std::string(40, '0'), c1);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (std::set<std::string>{"a.txt", "d/b.txt", "tab\tname"}));
  Git(repo, {"mv", "d/b.txt", "d/c.txt"});
  std::string c2 = Commit(repo, {{"a.txt", ""}, {"n.txt", "n\n"}}, "two");
  EXPECT_EQ(*CommitPaths(repo.string(), c1, c2),
            (std::set<std::string>{"a.txt", "d/b.txt", "d/c.txt", "n.txt"}));
  auto bad = CommitPaths(repo.string(), "--output=x", c2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("git diff-tree --output=x " + c2 + ": "));
  EXPECT_FALSE(IsZeroOID(""));
  EXPECT_TRUE(IsZeroOID(std::string(64, '0')));
}

// Debian's git writes no reftable, so a fake git answers for one.
class ReftableTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    repo_ = root() / "rt";
    fs::create_directories(repo_ / ".git/reftable");
    bin_ = root() / "bin";
    fs::create_directories(bin_);
    WriteText(bin_ / "git",
              "#!/bin/sh\n"
              "while [ \"$1\" = -c ]; do shift 2; done\n"
              "[ \"$1\" = -C ] && shift 2\n"
              "case \"$1\" in\n"
              "reflog) [ -f \"$FAKE_REFLOG\" ] || { echo 'no reflog' >&2; exit 128; }\n"
              "  head -n \"$4\" \"$FAKE_REFLOG\" ;;\n"
              "rev-parse) [ -f \"$FAKE_REFLOG\" ] ;;\n"
              "*) exit 1 ;;\n"
              "esac\n");
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    path_ = getenv("PATH");
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_REFLOG", (root() / "reflog.txt").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }

  // Newest first, as git shows them: `count` movements with ids of `len`.
  void WriteReflog(int count, size_t len) {
    std::string text;
    for (int i = count; i >= 1; --i)
      text += fmt::format("{:0>{}}\tHEAD@{{{}}}\tcommit: {}\n", i, len, 1700000000 + i, i);
    WriteText(root() / "reflog.txt", text);
  }
  std::string Line(int i, size_t len) {
    return fmt::format("{:0>{}}\tHEAD@{{{}}}\tcommit: {}", i, len, 1700000000 + i, i);
  }

  fs::path repo_, bin_;
  std::string path_;
};

TEST_F(ReftableTest, WindowsDoubleUntilTheTopIsFound) {
  std::string dir = repo_.string();
  EXPECT_EQ(*HeadReflogPos(dir), ReflogPos{});  // unborn HEAD
  EXPECT_TRUE(HeadReflogSince(dir, ReflogPos{})->empty());

  WriteReflog(3, 64);
  auto all = HeadReflogSince(dir, ReflogPos{});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].old_sha, std::string(64, '0'));
  EXPECT_EQ((*all)[1].old_sha, (*all)[0].new_sha);
  EXPECT_EQ((*all)[2].message, "commit: 3");

  WriteReflog(50, 40);
  EXPECT_EQ(HeadReflogPos(dir)->top, Line(50, 40));
  auto since = HeadReflogSince(dir, ReflogPos{.offset = 0, .top = Line(20, 40)});
  ASSERT_TRUE(since) << since.error().Message();
  ASSERT_EQ(since->size(), 30u);
  EXPECT_EQ((*since)[0].old_sha, fmt::format("{:0>40}", 20));
  EXPECT_EQ(since->back().new_sha, fmt::format("{:0>40}", 50));

  auto lost = HeadReflogSince(dir, ReflogPos{.offset = 0, .top = Line(99, 40)});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), ErrReflogRewritten()));

  WriteText(root() / "reflog.txt", "one field only\n");
  auto bad = HeadReflogSince(dir, ReflogPos{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse git reflog line \"one field only\"");
}

}  // namespace
}  // namespace qb::trace::git
