#include "base/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace base {
namespace {

TEST(ThreadsFor, OneThreadUntilTwoThreadsPayOffThenBounded) {
  const size_t cpus = size_t(UsableProcessors());
  struct Case {
    size_t work, per_thread, cap, want;
  } cases[] = {
      {0, 100, SIZE_MAX, 1},
      {199, 100, SIZE_MAX, 1},
      {200, 100, SIZE_MAX, std::min<size_t>(2, cpus)},
      {1000, 100, SIZE_MAX, std::min<size_t>(10, cpus)},
      {1000, 100, 3, std::min<size_t>(3, cpus)},
      {1000, 100, 1, 1},
      {1000, 100, 0, 1},
      {5, 0, SIZE_MAX, std::min<size_t>(5, cpus)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThreadsFor(c.work, c.per_thread, c.cap), c.want)
        << c.work << " items, " << c.per_thread << " a thread, at most " << c.cap;
}

}  // namespace
}  // namespace base
