#include "tracecmd/run/run_marker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "trace/state/fsio.h"

namespace fs = std::filesystem;

namespace qb::tracecmd::run {
namespace {

TEST(RunMarkerTest, OnlyALiveOwnerOtherThanUsCounts) {
  auto dir = base::TempDir::Create("qb-marker");
  ASSERT_TRUE(dir);
  trace::state::Store store(dir->path(), true);
  EXPECT_FALSE(LiveRunOwner(store));
  ASSERT_TRUE(MarkRunOwner(store));
  EXPECT_TRUE(store.IsTraceRunActive());
  EXPECT_FALSE(LiveRunOwner(store));  // our own marker

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto start = ProcessStartTime(child);
  ASSERT_TRUE(start);
  fs::path marker = store.TraceDir() / "run-active";
  auto write = [&](const std::string& text) {
    ASSERT_TRUE(trace::state::WriteAtomic(marker, text));
  };
  write(std::to_string(child) + " " + std::to_string(*start) + "\n");
  EXPECT_EQ(LiveRunOwner(store), child);
  // The same identifier with another start time is a recycled one.
  write(std::to_string(child) + " " + std::to_string(*start + 1) + "\n");
  EXPECT_FALSE(LiveRunOwner(store));
  write("");  // a marker of an older run: taken over
  EXPECT_FALSE(LiveRunOwner(store));
  write("garbage 12");
  EXPECT_FALSE(LiveRunOwner(store));

  write(std::to_string(child) + " " + std::to_string(*start) + "\n");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(LiveRunOwner(store));  // died without cleaning up
}

}  // namespace
}  // namespace qb::tracecmd::run
