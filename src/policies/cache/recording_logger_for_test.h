// A cache logger for tests: keeps what was logged as "LEVEL msg k=v ..."
// lines and lets a test wait for one.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "policies/cache/cache.h"

namespace qb::policies::cache {

class RecordingLogger : public Logger {
 public:
  void Debugw(const base::LogFields& kv) override { Add("DEBUG", kv); }
  void Errorw(const base::LogFields& kv) override { Add("ERROR", kv); }
  void Infow(const base::LogFields& kv) override { Add("INFO", kv); }
  void Warnw(const base::LogFields& kv) override { Add("WARN", kv); }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Blocks until a line starting with `prefix` was logged.
  void WaitFor(const std::string& prefix) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] {
      for (const auto& line : lines_) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

 private:
  void Add(const char* level, const base::LogFields& kv) {
    std::string line = level;
    for (const auto& f : kv) line += (f.key == "msg" ? " " : " " + f.key + "=") + f.value;
    {
      std::lock_guard l(mu_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qb::policies::cache
