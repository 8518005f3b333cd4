#include "tracecmd/run/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"

namespace qb::tracecmd::run {
namespace {

namespace fs = std::filesystem;

TEST(RunChildTest, ExitStatusAndArgumentsAsTyped) {
  auto three = RunChild({"sh", "-c", "exit 3"});
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_EQ(three->ShellStatus(), 3);

  auto dir = base::TempDir::Create("qb-child");
  ASSERT_TRUE(dir);
  fs::path out = dir->path() / "out";
  // No shell of ours in between: the separator and the substitution reach
  // the program as one argument, untouched.
  const std::string typed = "a; rm -rf x $(echo b) `c`";
  auto r = RunChild({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", typed, out.string()});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Failed());
  EXPECT_EQ(*base::ReadFile(out), typed);

  auto missing = RunChild({"qb-no-such-program-anywhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "No such file or directory");
}

// The terminal's Ctrl-C reaches the whole foreground group: the parent
// must outlive it to clean up, while SIGTERM and SIGHUP sent to the parent
// alone go on to the child.
TEST(RunChildTest, InterruptIgnoredTerminationPassedOn) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::thread sender([sig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(::getpid(), SIGINT);
      ::kill(::getpid(), SIGQUIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(::getpid(), sig);
    });
    auto r = RunChild({"sleep", "20"});
    sender.join();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->signal, sig);
    EXPECT_EQ(r->ShellStatus(), 128 + sig);
  }
  // The dispositions are the process's own again.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace qb::tracecmd::run
