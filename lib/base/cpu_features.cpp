#include "base/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace base {

namespace {

CpuFeatureSet ReadCpuFeatures() {
  CpuFeatureSet f;
#if defined(__x86_64__)
  unsigned a, b, c, d, c7;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  bool avx2 = false;
  f.ssse3 = (c >> 9) & 1;
  f.sse41 = (c >> 19) & 1;
  f.popcnt = (c >> 23) & 1;
  if (__get_cpuid_count(7, 0, &a, &b, &c7, &d)) {
    f.sha = (b >> 29) & 1;
    avx2 = (b >> 5) & 1;
  }
  // AVX2 counts only where the system saves the SSE and AVX state (XCR0
  // bits 1 and 2), as libgcc's table decides it.
  bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
  if (!osxsave || !avx) return f;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return f;
  f.avx2 = avx2;
#endif
  return f;
}

}  // namespace

const CpuFeatureSet& CpuFeatures() {
  static const CpuFeatureSet features = ReadCpuFeatures();
  return features;
}

}  // namespace base
