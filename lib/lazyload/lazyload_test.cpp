#include "lazyload/lazyload.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

// The probe library's functions, reached through the generated stubs: the
// test links the stubs, not the library.
extern "C" {
long probe_sum(long a, long b, long c, long d, long e, long f, long g);
double probe_mix(double a, int n, double b, double c, double d, double e, double f, double g,
                 double h, double i);
int probe_format(char* out, size_t size, const char* format, ...);
}

namespace {

bool Loaded() {
  void* h = dlopen(QB_PROBE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(LazyLoad, LoadsOnFirstCallAndPassesArgumentsThrough) {
  EXPECT_FALSE(Loaded()) << "loaded before any call";
  EXPECT_EQ(probe_sum(1, 2, 3, 4, 5, 6, 7), 7654321);
  EXPECT_TRUE(Loaded());
  // Second calls go straight through the filled table.
  EXPECT_EQ(probe_sum(9, 0, 0, 0, 0, 0, 1), 1000009);
  for (int round = 0; round < 2; ++round) {
    EXPECT_DOUBLE_EQ(probe_mix(1.5, 7, 1, 1, 1, 1, 1, 1, 1, 0.5),
                     1.5 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 4.5 + 7);
  }
  for (int round = 0; round < 2; ++round) {
    char buf[64];
    int n = probe_format(buf, sizeof buf, "%s %d %.2f %.1f %ld", "x", 42, 2.5, -1.25, 1L << 40);
    EXPECT_EQ(std::string(buf), "x 42 2.50 -1.2 1099511627776");
    EXPECT_EQ(n, 28);
  }
}

TEST(LazyLoadDeathTest, MissingLibraryEndsTheProcessNamingIt) {
  void* slot = nullptr;
  EXPECT_EXIT(qb_lazy_resolve(&slot, "probe_sum", "libqb-absent.so.0"),
              testing::ExitedWithCode(127), "cannot load probe_sum from libqb-absent.so.0");
  EXPECT_EXIT(qb_lazy_resolve(&slot, "probe_absent", QB_PROBE_LIBRARY),
              testing::ExitedWithCode(127), "cannot load probe_absent from");
}

}  // namespace
