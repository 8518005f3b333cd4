#include "base/placement.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

bool SameMask(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b); }

// A placed thread ends free to run wherever its parent may, whatever the
// number it was given; with one processor it is never moved.
TEST(Placement, EntersAndGivesEveryProcessorBack) {
  cpu_set_t parent;
  ASSERT_EQ(sched_getaffinity(0, sizeof(parent), &parent), 0);
  int count = CPU_COUNT(&parent);
  auto mask_after = [](const Placement& place, size_t n) {
    cpu_set_t seen;
    CPU_ZERO(&seen);
    std::thread t([&] {
      place.Enter(n);
      (void)sched_getaffinity(0, sizeof(seen), &seen);
    });
    t.join();
    return seen;
  };
  Placement here = Placement::Here();
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(count), size_t(count) + 1})
    EXPECT_TRUE(SameMask(mask_after(here, n), parent)) << n;

  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &parent)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  Placement alone = Placement::Here();
  cpu_set_t seen = mask_after(alone, 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof(parent), &parent), 0);
  EXPECT_TRUE(SameMask(seen, one));
}

}  // namespace
}  // namespace base
