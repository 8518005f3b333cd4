/*
 * Runs the snapshot code against real files in a temporary folder. Each test takes a snapshot,
 * changes the disk the way an installation would, calls Restore and then looks at what is left;
 * the last one covers paths that cannot be snapshotted.
 */
#include "tracecmd/init/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace qb::tracecmd::init {
namespace {

namespace fs = std::filesystem;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart, and the removal below clears what
    // an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() /
           ("qb-snapshot-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SnapshotTest, AnExistingFileComesBackWithItsContentAndMode) {
  fs::path f = dir_ / "settings.json";
  std::ofstream(f) << "{\"mine\": true}\n";
  fs::permissions(f, fs::perms(0640));
  auto snap = SnapshotFile(f);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_TRUE(snap->existed);
  EXPECT_EQ(snap->mode, 0640u);

  std::ofstream(f) << "{\"hooks\": {}}";
  ASSERT_TRUE(snap->Restore());
  EXPECT_EQ(*base::ReadFile(f), "{\"mine\": true}\n");

  fs::remove(f);  // gone: made again with the saved bits
  ASSERT_TRUE(snap->Restore());
  EXPECT_EQ(*base::ReadFile(f), "{\"mine\": true}\n");
  // The mode given to open is filtered by the umask; a common one of 022 leaves 0640 as it is,
  // since it only clears write bits that 0640 lacks.
  EXPECT_EQ(static_cast<unsigned>(fs::status(f).permissions()) & 0777u, 0640u);
}

TEST_F(SnapshotTest, ANewFileGoesWithTheFoldersMadeForItAndNothingElse) {
  fs::create_directories(dir_ / "repo" / "keep");
  fs::path f = dir_ / "repo" / ".claude" / "deep" / "settings.json";
  auto snap = SnapshotFile(f);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_FALSE(snap->existed);
  EXPECT_EQ(snap->existing_ancestor, dir_ / "repo");

  fs::create_directories(f.parent_path());
  std::ofstream(f) << "{}";
  ASSERT_TRUE(snap->Restore());
  EXPECT_FALSE(fs::exists(dir_ / "repo" / ".claude"));
  EXPECT_TRUE(fs::exists(dir_ / "repo" / "keep"));

  // A folder that meanwhile holds someone else's file stays.
  fs::create_directories(f.parent_path());
  std::ofstream(f) << "{}";
  // With this file present, the walk removes deep, then rmdir refuses .claude and the walk ends
  // there, still reporting success.
  std::ofstream(dir_ / "repo" / ".claude" / "other.json") << "{}";
  ASSERT_TRUE(snap->Restore());
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(fs::exists(f.parent_path()));
  EXPECT_TRUE(fs::exists(dir_ / "repo" / ".claude" / "other.json"));

  // Already gone is no failure.
  EXPECT_TRUE(snap->Restore());
}

TEST_F(SnapshotTest, Failures) {
  fs::create_directories(dir_ / "folder");
  EXPECT_FALSE(SnapshotFile(dir_ / "folder"));  // a settings path that is a folder
  std::ofstream(dir_ / "plain") << "x";
  // open fails with ENOTDIR here, and the climb passes sub and stops at plain, which exists but is
  // a file.
  auto under_file = SnapshotFile(dir_ / "plain" / "sub" / "settings.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Message(), (dir_ / "plain").string() + " is not a directory");
  // The climb drops b, a and no-such-folder-qb in turn until it reaches the root, which exists.
  auto top = ClosestExistingDir("/no-such-folder-qb/a/b");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, fs::path("/"));
}

}  // namespace
}  // namespace qb::tracecmd::init
