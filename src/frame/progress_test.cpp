#include "frame/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace qb::frame {
namespace {

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ProgressBar, LineShowsBytesPercentSpeedAndTimeLeft) {
  EXPECT_EQ(BinaryBytes(512), "512 B");
  EXPECT_EQ(BinaryBytes(1536), "1.5 KiB");
  EXPECT_EQ(BinaryBytes(200LL << 20), "200.0 MiB");
  std::string half = RenderProgressLine(50LL << 20, 100LL << 20, std::chrono::seconds(5));
  EXPECT_NE(half.find(" 50% 50.0 MiB / 100.0 MiB  10.0 MiB/s  5s left"), std::string::npos) << half;
  std::string full = RenderProgressLine(1, 1, std::chrono::milliseconds(1));
  EXPECT_NE(full.find("100%"), std::string::npos) << full;
  EXPECT_NE(full.find("0s left"), std::string::npos) << full;
  // Values past the total (a last record racing the end) are capped.
  EXPECT_NE(RenderProgressLine(5, 1, std::chrono::seconds(1)).find("100%"), std::string::npos);
}

TEST(ProgressBar, DrawnOnATerminalOnly) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    ProgressBar bar(slave, std::chrono::milliseconds(10));
    EXPECT_TRUE(bar.Drawing());
    bar.SetTotal(1);  // an empty file: one byte that fills at the end
    usleep(50000);
    bar.MarkDone();
  }
  std::string drawn = Drain(master);
  EXPECT_NE(drawn.find("100%"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("1 B / 1 B"), std::string::npos) << drawn;
  close(master);
  close(slave);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    ProgressBar bar(p[1], std::chrono::milliseconds(10));
    EXPECT_FALSE(bar.Drawing());
    bar.SetTotal(100);
    bar.Set(50);
    usleep(30000);
    bar.MarkDone();
  }
  close(p[1]);
  EXPECT_EQ(Drain(p[0]), "");
  close(p[0]);
}

}  // namespace
}  // namespace qb::frame
