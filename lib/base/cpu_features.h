// The processor features our vector code picks its form by, read with
// CPUID once, at the first question. GCC's __builtin_cpu_supports links
// libgcc's feature table, whose constructor asks CPUID a dozen times in
// every process before main (each a trap to the hypervisor on a virtual
// machine), whether or not the process ever takes a vector path.
//
//   if (base::CpuFeatures().avx2) ...
#pragma once

namespace base {

struct CpuFeatureSet {
  bool ssse3 = false;
  bool sse41 = false;
  bool popcnt = false;
  bool sha = false;
  bool avx2 = false;  // and the operating system saves the YMM registers
};

// The features of the processor running us; false everywhere but x86-64.
const CpuFeatureSet& CpuFeatures();

}  // namespace base
