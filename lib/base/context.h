// The caller's cancellation and deadline, handed down to long operations
// (policy evaluations, secret scans) and to what they call.
//
//   auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
//   if (ctx.Done()) return Fail("cancelled");
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background() { return Context(); }

  // A context that can be cancelled by calling Cancel on it or any copy.
  // Cancelling the parent (at any depth) cancels it too.
  static Context WithCancel(const Context& parent) {
    Context c = parent;
    c.own_ = std::make_shared<Flag>();
    c.parent_ = parent.own_ ? parent.own_ : parent.parent_;
    if (c.parent_) c.parent_->Adopt(c.own_);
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
    if (own_) own_->Set();
  }
  bool Cancelled() const { return (own_ && own_->set) || (parent_ && parent_->set); }
  bool Done() const { return Cancelled() || Clock::now() >= deadline_; }
  Clock::time_point Deadline() const { return deadline_; }
  bool HasDeadline() const { return deadline_ != Clock::time_point::max(); }
  // The one flag an evaluation polls: this context's own, else its parent's.
  // Cancelling any ancestor sets it.
  const std::atomic<bool>* CancelFlag() const {
    return own_ ? &own_->set : parent_ ? &parent_->set : nullptr;
  }

  // Why the context is done ("context canceled" or "context deadline
  // exceeded"), or nothing while it is still live.
  std::optional<Error> Err() const {
    if (Cancelled()) return Error::New("context canceled");
    if (Clock::now() >= deadline_) return Error::New("context deadline exceeded");
    return std::nullopt;
  }

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
  // A cancellation flag and the flags of the contexts made from it.
  struct Flag {
    std::atomic<bool> set{false};
    std::mutex mu;
    std::vector<std::weak_ptr<Flag>> children;

    void Adopt(const std::shared_ptr<Flag>& child) {
      std::lock_guard lock(mu);
      std::erase_if(children, [](const std::weak_ptr<Flag>& w) { return w.expired(); });
      children.push_back(child);
      if (set) child->set = true;
    }
    void Set() {
      std::vector<std::weak_ptr<Flag>> kids;
      {
        std::lock_guard lock(mu);
        set = true;
        kids = children;
      }
      for (auto& w : kids)
        if (auto k = w.lock()) k->Set();
    }
  };

  std::shared_ptr<Flag> own_;
  std::shared_ptr<Flag> parent_;
};

}  // namespace base
