// The caller's cancellation and deadline, handed down to long operations
// (policy evaluations, secret scans) and to what they call.
//
//   auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
//   if (ctx.Done()) return Fail("cancelled");
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background() { return Context(); }

  // A context that can be cancelled by calling Cancel on it or any copy.
  static Context WithCancel(const Context& parent) {
    Context c = parent;
    c.own_ = std::make_shared<std::atomic<bool>>(false);
    c.parent_ = parent.own_ ? parent.own_ : parent.parent_;
    return c;
  }

  // The earlier of the parent's deadline and now + timeout.
  Context WithTimeout(Clock::duration timeout) const {
    Context c = *this;
    auto d = Clock::now() + timeout;
    if (d < c.deadline_) c.deadline_ = d;
    return c;
  }
  Context WithDeadline(Clock::time_point d) const {
    Context c = *this;
    if (d < c.deadline_) c.deadline_ = d;
    return c;
  }

  void Cancel() const {
    if (own_) own_->store(true);
  }
  bool Cancelled() const { return (own_ && own_->load()) || (parent_ && parent_->load()); }
  bool Done() const { return Cancelled() || Clock::now() >= deadline_; }
  Clock::time_point Deadline() const { return deadline_; }
  bool HasDeadline() const { return deadline_ != Clock::time_point::max(); }
  // The one flag an evaluation polls: this context's own, else its parent's
  // (the Rego evaluator watches a single flag, so deeper chains are not kept).
  const std::atomic<bool>* CancelFlag() const { return own_ ? own_.get() : parent_.get(); }

  // Why the context is done ("context canceled" or "context deadline
  // exceeded"), or nothing while it is still live.
  std::optional<Error> Err() const {
    if (Cancelled()) return Error::New("context canceled");
    if (Clock::now() >= deadline_) return Error::New("context deadline exceeded");
    return std::nullopt;
  }

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
  std::shared_ptr<std::atomic<bool>> own_;
  std::shared_ptr<std::atomic<bool>> parent_;
};

}  // namespace base
