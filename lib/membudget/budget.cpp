#include "membudget/budget.h"

#include <malloc.h>

#include <cstdlib>

namespace membudget {

namespace {

// Constant-initialised, so reading it needs no guard, even while a thread
// starts or ends.
thread_local Budget* current = nullptr;

[[noreturn]] void Refuse() { throw LimitExceeded(); }

void* Allocate(size_t n, size_t align) {
  if (n == 0) n = 1;
  Budget* b = current;
  // Charged before malloc: a refused request never reaches the system.
  if (b && !b->Take(n)) Refuse();
  for (;;) {
    void* p = align <= alignof(std::max_align_t)
                  ? std::malloc(n)
                  : std::aligned_alloc(align, (n + align - 1) & ~(align - 1));
    if (p) {
      if (b) {
        // malloc rounds the request up; what it gave is what free gives back.
        size_t got = malloc_usable_size(p);
        b->Give(n);
        if (!b->Take(got)) {
          std::free(p);
          Refuse();
        }
      }
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (!h) {
      if (b) b->Give(n);
      throw std::bad_alloc();
    }
    h();
  }
}

void Release(void* p) noexcept {
  if (!p) return;
  if (Budget* b = current) b->Give(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

Budget::Budget(size_t limit) : limit_(limit), outer_(current) { current = this; }

Budget::Budget(size_t limit, Pool* pool) : limit_(limit), pool_(pool), outer_(current) {
  current = this;
}

Budget::~Budget() {
  current = outer_;
  // What this budget's work still holds is left to its owner, outside any
  // budget: the pool bounds what open budgets hold.
  if (pool_) pool_->Give(reserved_);
}

Budget* Budget::Current() { return current; }

Unbounded::Unbounded() : saved_(current) { current = nullptr; }

Unbounded::~Unbounded() { current = saved_; }

bool Budget::Take(size_t bytes) {
  if (exceeded_ || bytes > limit_ - used_) {
    exceeded_ = true;
    return false;
  }
  if (pool_ && bytes > reserved_ - used_ && !Reserve(bytes - (reserved_ - used_))) {
    exceeded_ = pool_short_ = true;
    return false;
  }
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
  return true;
}

bool Budget::Reserve(size_t want) {
  // A slice at a time, never past this budget's own limit; the bare need
  // when the pool has no room for a whole slice.
  size_t slice = want > Pool::kSlice ? want : Pool::kSlice;
  if (slice > limit_ - reserved_) slice = limit_ - reserved_;
  if (slice < want) return false;
  if (!pool_->Take(slice)) {
    if (slice == want || !pool_->Take(want)) return false;
    slice = want;
  }
  reserved_ += slice;
  return true;
}

void Budget::ReturnSlack() {
  size_t back = reserved_ - used_ - Pool::kSlice;
  reserved_ -= back;
  pool_->Give(back);
}

bool Pool::Take(size_t bytes) {
  size_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed));
  size_t now = cur + bytes;
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

}  // namespace membudget

// The replaceable global allocation functions ([new.delete]).
void* operator new(size_t n) { return membudget::Allocate(n, 0); }
void* operator new[](size_t n) { return membudget::Allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return membudget::Allocate(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return membudget::Allocate(n, size_t(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return membudget::Allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return membudget::Allocate(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return membudget::Allocate(n, size_t(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return membudget::Allocate(n, size_t(a));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { membudget::Release(p); }
void operator delete[](void* p) noexcept { membudget::Release(p); }
void operator delete(void* p, size_t) noexcept { membudget::Release(p); }
void operator delete[](void* p, size_t) noexcept { membudget::Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { membudget::Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { membudget::Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { membudget::Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { membudget::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { membudget::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { membudget::Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  membudget::Release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  membudget::Release(p);
}
