#include "base/cpu_features.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Our reading of CPUID answers as the compiler's own feature table does on
// the processor running the test.
TEST(CpuFeatures, AgreesWithTheCompilersTable) {
#if defined(__x86_64__)
  const CpuFeatureSet& f = CpuFeatures();
  struct Case {
    const char* name;
    bool ours;
    bool compilers;
  };
  __builtin_cpu_init();
  const Case cases[] = {
      {"ssse3", f.ssse3, bool(__builtin_cpu_supports("ssse3"))},
      {"sse4.1", f.sse41, bool(__builtin_cpu_supports("sse4.1"))},
      {"popcnt", f.popcnt, bool(__builtin_cpu_supports("popcnt"))},
      {"sha", f.sha, bool(__builtin_cpu_supports("sha"))},
      {"avx2", f.avx2, bool(__builtin_cpu_supports("avx2"))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.compilers) << c.name;
#else
  EXPECT_FALSE(CpuFeatures().avx2);
#endif
}

}  // namespace
}  // namespace base
