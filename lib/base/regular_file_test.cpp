#include "base/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, ReadsOnlyRegularFilesAndNeverWaits) {
  auto dir = TempDir::Create("qb-regular");
  ASSERT_TRUE(dir);
  fs::path file = dir->path() / "f", fifo = dir->path() / "p", link = dir->path() / "l";
  std::ofstream(file) << "hello";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, link);

  auto f = RegularFile::Open(file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stat().st_size, 5);
  EXPECT_EQ(*f->ReadAll(), "hello");

  // A FIFO without a writer would block an ordinary open for ever.
  auto p = RegularFile::Open(fifo);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, FileFailure::kNotRegular);
  EXPECT_EQ(RegularFile::Open(dir->path()).error().kind, FileFailure::kNotRegular);

  EXPECT_TRUE(RegularFile::Open(link));
  auto nofollow = RegularFile::Open(link, {.no_follow = true});
  ASSERT_FALSE(nofollow);
  EXPECT_EQ(nofollow.error().kind, FileFailure::kOpen);
  EXPECT_EQ(nofollow.error().err, ELOOP);
  auto missing = RegularFile::Open(dir->path() / "none");
  EXPECT_EQ(missing.error().err, ENOENT);
}

// Callers that read the descriptor themselves (line readers, pread) get it
// in blocking mode, moved or not, whatever ReadAll did before.
TEST(RegularFile, DescriptorHandedOutBlocks) {
  auto dir = TempDir::Create("qb-regular");
  ASSERT_TRUE(dir);
  fs::path file = dir->path() / "f";
  std::ofstream(file) << "hello";
  auto f = RegularFile::Open(file);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->ReadAll(), "hello");
  RegularFile moved(std::move(*f));
  EXPECT_EQ(::fcntl(moved.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::lseek(moved.fd(), 0, SEEK_SET), 0);
  EXPECT_EQ(*moved.ReadAll(), "hello");
}

// Names relative to an open folder; with no_links a link anywhere in the
// name, or a name leading out of the folder, is refused.
TEST(RegularFile, OpenAtFolder) {
  auto dir = TempDir::Create("qb-regular");
  ASSERT_TRUE(dir);
  fs::path top = dir->path() / "top";
  fs::create_directories(top / "sub");
  std::ofstream(top / "sub/f") << "hello";
  std::ofstream(dir->path() / "outside") << "out";
  fs::create_symlink("sub/f", top / "link");
  fs::create_symlink("sub", top / "linked");
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top_fd, 0);
  struct Case {
    const char* name;
    bool no_links;
    int err;  // 0: opens; -1: opens, but is no regular file
  } cases[] = {
      {"sub/f", false, 0},         {"sub/f", true, 0},        {"link", false, 0},
      {"link", true, ELOOP},       {"linked/f", true, ELOOP}, {"../outside", false, 0},
      {"../outside", true, EXDEV}, {"sub/../sub/f", true, 0}, {"fifo", true, -1},
      {"none", true, ENOENT},
  };
  for (const auto& c : cases) {
    auto f = RegularFile::OpenAt(top_fd, c.name, {.no_links = c.no_links});
    if (c.err == 0) {
      ASSERT_TRUE(f) << c.name;
      EXPECT_FALSE(f->ReadAll()->empty()) << c.name;
    } else if (c.err < 0) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().kind, FileFailure::kNotRegular) << c.name;
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().kind, FileFailure::kOpen) << c.name;
      EXPECT_EQ(f.error().err, c.err) << c.name;
    }
  }
  auto absolute = RegularFile::OpenAt(top_fd, (top / "sub/f").c_str(), {.no_links = true});
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error().err, EXDEV);
  ::close(top_fd);
}

TEST(RegularFile, SizeLimit) {
  auto dir = TempDir::Create("qb-regular");
  ASSERT_TRUE(dir);
  fs::path file = dir->path() / "f";
  std::ofstream(file) << "12345";
  for (auto [limit, ok] : {std::pair{5, true}, {4, false}, {0, false}, {-1, true}}) {
    auto f = RegularFile::Open(file);
    ASSERT_TRUE(f);
    auto bytes = f->ReadAll(limit);
    EXPECT_EQ(bool(bytes), ok) << limit;
    if (!ok) {
      EXPECT_EQ(bytes.error().kind, FileFailure::kTooLarge);
    }
  }
}

}  // namespace
}  // namespace base
