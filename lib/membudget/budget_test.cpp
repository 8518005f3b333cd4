#include "membudget/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace membudget {
namespace {

TEST(Budget, BoundsWhatTheThreadHolds) {
  Budget b(1 << 20);
  // Freed memory comes back: many small blocks, one at a time, fit.
  for (int i = 0; i < 1000; ++i) {
    std::string s(100 << 10, 'x');
    EXPECT_GE(b.Used(), size_t(100 << 10));
  }
  EXPECT_LT(b.Used(), size_t(64 << 10));
  EXPECT_FALSE(b.Exceeded());
  // Past the bound the request is refused before it is made.
  std::vector<std::string> held;
  EXPECT_THROW(for (;;) held.emplace_back(200 << 10, 'y'), LimitExceeded);
  EXPECT_TRUE(b.Exceeded());
  EXPECT_LE(b.Used(), b.Limit());
  // Once exceeded, it stays so.
  held.clear();
  EXPECT_THROW(std::make_unique<char[]>(16), std::bad_alloc);
  EXPECT_EQ(new (std::nothrow) char[16], nullptr);
}

TEST(Budget, HugeRequestsAndAlignment) {
  Budget b(8 << 20);
  EXPECT_THROW(std::string(size_t(4) << 30, 'z'), LimitExceeded);
  Budget inner(1 << 20);
  struct alignas(256) Wide {
    char c[512];
  };
  auto w = std::make_unique<Wide>();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.get()) % 256, 0u);
  EXPECT_GE(inner.Used(), sizeof(Wide));
  EXPECT_FALSE(inner.Exceeded());
}

TEST(Budget, NestsAndStaysOnItsThread) {
  Budget outer(1 << 20);
  EXPECT_EQ(Budget::Current(), &outer);
  {
    Budget inner(1 << 10);
    EXPECT_EQ(Budget::Current(), &inner);
    EXPECT_THROW(std::string(4 << 10, 'a'), LimitExceeded);
  }
  EXPECT_EQ(Budget::Current(), &outer);
  EXPECT_FALSE(outer.Exceeded());
  {
    // Work bounded on its own is not charged.
    Unbounded free_run;
    EXPECT_EQ(Budget::Current(), nullptr);
    EXPECT_EQ(std::string(4 << 20, 'c').size(), 4u << 20);
  }
  EXPECT_EQ(Budget::Current(), &outer);
  EXPECT_FALSE(outer.Exceeded());
  // Another thread allocates outside any budget.
  bool other_ok = false;
  std::thread t([&] {
    other_ok = Budget::Current() == nullptr && std::string(4 << 20, 'b').size() == (4u << 20);
  });
  t.join();
  EXPECT_TRUE(other_ok);
  EXPECT_FALSE(outer.Exceeded());
}

// Budgets on several threads drawing on one pool hold at most its limit
// together; a refusal for want of the pool's room says so, one past the
// budget's own limit does not, and a closed budget gives its room back.
TEST(Pool, BoundsWhatBudgetsOnSeveralThreadsHoldTogether) {
  Pool pool(12 << 20);
  struct Case {
    const char* what;
    size_t limit, first, second;  // the budget's limit; what the two threads ask for
    bool second_fits, pool_short;
  } cases[] = {
      {"both fit the pool", 8 << 20, 5 << 20, 5 << 20, true, false},
      {"the pool runs short", 8 << 20, 7 << 20, 7 << 20, false, true},
      {"the budget's own limit", 4 << 20, 1 << 20, 6 << 20, false, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> step{0};
    std::thread holder([&] {
      Budget b(c.limit, &pool);
      std::string held(c.first, 'a');
      step = 1;
      while (step != 2) std::this_thread::yield();
    });
    while (step != 1) std::this_thread::yield();
    bool fitted = false, pool_short = false;
    std::thread asker([&] {
      Budget b(c.limit, &pool);
      try {
        std::string s(c.second, 'b');
        fitted = true;
      } catch (const LimitExceeded&) {
      }
      pool_short = b.PoolShort();
    });
    asker.join();
    step = 2;
    holder.join();
    EXPECT_EQ(fitted, c.second_fits) << c.what;
    EXPECT_EQ(pool_short, c.pool_short) << c.what;
    EXPECT_EQ(pool.Used(), 0u) << c.what;
    EXPECT_LE(pool.Peak(), pool.Limit()) << c.what;
  }
  // Alone, what the pool refused beside another budget fits.
  Budget alone(8 << 20, &pool);
  EXPECT_EQ(std::string(7 << 20, 'c').size(), size_t(7) << 20);
  EXPECT_FALSE(alone.Exceeded());
}

TEST(Pool, ManyThreadsAllocatingAtOnceStayWithinIt) {
  Pool pool(16 << 20);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Budget b(6 << 20, &pool);
        try {
          std::vector<std::string> held;
          for (int i = 0; i < 40; ++i)
            held.emplace_back(size_t(64 + (t * 37 + i * 101) % 200) << 10, 'x');
        } catch (const LimitExceeded&) {
          ++refused;
        }
        EXPECT_LE(pool.Used(), pool.Limit());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.Used(), 0u);
  EXPECT_LE(pool.Peak(), pool.Limit());
}

}  // namespace
}  // namespace membudget
