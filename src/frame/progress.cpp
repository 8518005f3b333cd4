#include "frame/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

namespace qb::frame {

std::string BinaryBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

namespace {

std::string Duration(int64_t secs) {
  if (secs >= 3600) return fmt::format("{}h{:02}m", secs / 3600, (secs % 3600) / 60);
  if (secs >= 60) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  return fmt::format("{}s", secs);
}

}  // namespace

std::string RenderProgressLine(int64_t done, int64_t total, std::chrono::nanoseconds elapsed) {
  constexpr int kWidth = 30;
  done = std::clamp<int64_t>(done, 0, std::max<int64_t>(total, 0));
  double frac = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0;
  int filled = static_cast<int>(frac * kWidth);
  std::string bar(filled, '=');
  if (filled < kWidth) {
    bar += '>';
    bar.append(kWidth - filled - 1, ' ');
  }
  double secs = std::chrono::duration<double>(elapsed).count();
  double speed = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string left = "--";
  if (done >= total && total > 0)
    left = "0s";
  else if (speed > 0)
    left = Duration(static_cast<int64_t>(static_cast<double>(total - done) / speed + 0.5));
  return fmt::format("[{}] {:3d}% {} / {}  {}/s  {} left", bar, static_cast<int>(frac * 100),
                     BinaryBytes(done), BinaryBytes(total),
                     BinaryBytes(static_cast<int64_t>(speed)), left);
}

ProgressBar::ProgressBar(int fd, std::chrono::milliseconds period, bool force)
    : fd_(fd), period_(period), drawing_(force || isatty(fd) == 1) {
  if (drawing_) thread_ = std::thread([this] { Loop(); });
}

ProgressBar::~ProgressBar() { Stop(); }

void ProgressBar::SetTotal(int64_t total) {
  std::lock_guard l(mu_);
  total_ = total;
  if (!started_) {
    started_ = true;
    start_ = std::chrono::steady_clock::now();
  }
}

void ProgressBar::Set(int64_t value) {
  std::lock_guard l(mu_);
  value_ = value;
}

void ProgressBar::MarkDone() {
  std::lock_guard l(mu_);
  if (done_) return;
  done_ = true;
  value_ = total_;
  if (drawing_ && started_) DrawLocked(true);
}

void ProgressBar::Stop() {
  {
    std::lock_guard l(mu_);
    if (stop_) return;
    stop_ = true;
    if (drawing_ && started_ && !ended_line_) DrawLocked(true);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressBar::Loop() {
  std::unique_lock l(mu_);
  while (!stop_) {
    cv_.wait_for(l, period_, [this] { return stop_; });
    if (stop_ || done_ || !started_) continue;
    DrawLocked(false);
  }
}

void ProgressBar::DrawLocked(bool final_line) {
  if (ended_line_) return;
  std::string line = "\r" +
                     RenderProgressLine(value_, total_, std::chrono::steady_clock::now() - start_) +
                     "\x1b[K";
  if (final_line) {
    line += "\n";
    ended_line_ = true;
  }
  // Progress is a courtesy: a failed write of the bar is not worth a failure.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace qb::frame
