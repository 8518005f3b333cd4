// Running a cleanup when a scope ends, however it ends.
#pragma once

#include <utility>

namespace base {

// Calls its function once when destroyed, unless Release was called. Use it
// for clean-ups that must also run on the early returns of TRY.
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace base
