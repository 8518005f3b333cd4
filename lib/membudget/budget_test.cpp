#include "membudget/budget.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace membudget
