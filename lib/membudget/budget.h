// A bound on the memory one thread holds through operator new while a
// budget is open on it. An allocation that would take the thread past the
// bound throws `membudget::LimitExceeded` (a std::bad_alloc) before asking the
// system for anything, and the budget stays exceeded; what the thread frees
// while the budget is open is given back. Linking this library replaces the
// program's global operator new and delete, which allocate through malloc as
// the standard library's do; without an open budget they only add one
// thread-local read.
//
//   membudget::Budget b(64 << 20);
//   try { Work(); } catch (const std::bad_alloc&) {}
//   if (b.Exceeded()) return Fail("memory limit exceeded");
#pragma once

#include <cstddef>
#include <new>

namespace membudget {

class LimitExceeded : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory limit exceeded"; }
};

class Budget {
 public:
  // Opens on the calling thread, inside any budget already open there; the
  // outer one is back once this one closes. It must close on the same thread.
  explicit Budget(size_t limit);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  size_t Limit() const { return limit_; }
  size_t Used() const { return used_; }
  size_t Peak() const { return peak_; }  // the most Used() has been
  // Whether an allocation was refused since the budget opened.
  bool Exceeded() const { return exceeded_; }

  // The budget open on this thread, or null.
  static Budget* Current();

  // Internal to the allocator: false when `bytes` more would pass the bound.
  bool Take(size_t bytes);
  void Give(size_t bytes) { used_ -= bytes < used_ ? bytes : used_; }

 private:
  size_t limit_;
  size_t used_ = 0;
  size_t peak_ = 0;
  bool exceeded_ = false;
  Budget* outer_;
};

// Suspends the thread's budget for work bounded on its own, such as a
// download with a size cap of its own: what it allocates is not charged.
class Unbounded {
 public:
  Unbounded();
  ~Unbounded();
  Unbounded(const Unbounded&) = delete;
  Unbounded& operator=(const Unbounded&) = delete;

 private:
  Budget* saved_;
};

}  // namespace membudget
