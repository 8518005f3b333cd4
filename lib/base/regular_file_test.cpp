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
