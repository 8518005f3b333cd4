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
//
// A `Pool` bounds what budgets open on several threads hold together:
//
//   static membudget::Pool shared(512 << 20);
//   membudget::Budget b(64 << 20, &shared);   // refused past either bound
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace membudget {

class LimitExceeded : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory limit exceeded"; }
};

// Room shared by the budgets that draw on it, on any thread: what they hold
// together stays within its limit. A budget takes room in slices of
// kSlice and gives back what it no longer holds when it closes (and any
// slack past two slices before), so threads seldom meet on the shared
// count and the pool is at most a slice a budget above what they hold.
class Pool {
 public:
  static constexpr size_t kSlice = size_t(1) << 20;
  explicit Pool(size_t limit) : limit_(limit) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  size_t Limit() const { return limit_; }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Peak() const { return peak_.load(std::memory_order_relaxed); }

  // Internal to the budgets: false when `bytes` more would pass the limit.
  bool Take(size_t bytes);
  void Give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
};

class Budget {
 public:
  // Opens on the calling thread, inside any budget already open there; the
  // outer one is back once this one closes. It must close on the same thread.
  explicit Budget(size_t limit);
  // The same, drawing on `pool` as well (which must outlive it): an
  // allocation the pool has no room for is refused as one past `limit` is.
  Budget(size_t limit, Pool* pool);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  size_t Limit() const { return limit_; }
  size_t Used() const { return used_; }
  size_t Peak() const { return peak_; }  // the most Used() has been
  // Whether an allocation was refused since the budget opened.
  bool Exceeded() const { return exceeded_; }
  // Whether that refusal came from the pool, not from this budget's limit:
  // the same work may fit once the other budgets have closed.
  bool PoolShort() const { return pool_short_; }

  // The budget open on this thread, or null.
  static Budget* Current();

  // Internal to the allocator: false when `bytes` more would pass the bound.
  bool Take(size_t bytes);
  void Give(size_t bytes) {
    used_ -= bytes < used_ ? bytes : used_;
    if (pool_ && reserved_ - used_ > 2 * Pool::kSlice) ReturnSlack();
  }

 private:
  bool Reserve(size_t bytes);
  void ReturnSlack();

  size_t limit_;
  size_t used_ = 0;
  size_t peak_ = 0;
  bool exceeded_ = false;
  bool pool_short_ = false;
  Pool* pool_ = nullptr;
  size_t reserved_ = 0;  // room taken from the pool, at least used_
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
