// A progress bar for long transfers, drawn on standard error and redrawn in
// place by a thread of its own every 250 ms: bytes done and total in binary
// units, percent, speed and time left. Nothing is drawn when the stream is
// no terminal, so logs of CI jobs and redirected runs stay clean.
//
//   frame::ProgressBar bar;                 // standard error
//   bar.SetTotal(size + 1);
//   for (...) bar.Set(bytes_so_far);        // a running total
//   bar.MarkDone();                         // last draw, then a new line
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qb::frame {

// 1536 -> "1.5 KiB"; below 1 KiB in whole bytes ("512 B").
std::string BinaryBytes(int64_t n);

// One line of the bar, without control characters: `elapsed` is the time
// since the first value, for the speed and the time left.
std::string RenderProgressLine(int64_t done, int64_t total, std::chrono::nanoseconds elapsed);

class ProgressBar {
 public:
  // Draws on `fd` when it is a terminal; `force` draws on anything (tests).
  explicit ProgressBar(int fd = 2,
                       std::chrono::milliseconds period = std::chrono::milliseconds(250),
                       bool force = false);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool Drawing() const { return drawing_; }
  void SetTotal(int64_t total);
  void Set(int64_t value);
  // Fills the bar, draws it a last time and ends the line; idempotent.
  void MarkDone();
  // Ends the drawing thread; a bar that was drawn gets its final line.
  void Stop();

 private:
  void Loop();
  void DrawLocked(bool final_line);

  int fd_;
  std::chrono::milliseconds period_;
  bool drawing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool done_ = false;
  bool started_ = false;
  bool ended_line_ = false;
  int64_t total_ = 0;
  int64_t value_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
};

}  // namespace qb::frame
