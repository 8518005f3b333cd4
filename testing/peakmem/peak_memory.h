// The memory one piece of work takes at its peak, measured in a child
// process so that the test's own memory and other tests' leftovers do not
// count: the child is forked, runs `work` and reports the growth of its
// resident set (the kernel's high-water mark less what it held when forked).
//
//   auto peak = peakmem::Measure([&] { (void)ReadReport(big); });
//   EXPECT_LT(peak.growth_bytes, 10 * big.size() + (200u << 20));
//
// The child runs only `work` and leaves with _exit, so it never runs the
// test's destructors; threads of the parent do not exist in it. The free
// memory the parent's allocator kept is handed back in the child before the
// work starts, so what the test ran before does not hide the work's growth.
//
// What a piece of work holds at its peak can depend on how many threads it
// spreads over (and the allocator's arenas with them): `processors` pins the
// child to that many of the processors the test may use, so a bound set on
// one machine holds on another. 0 leaves the child on all of them.
#pragma once

#include <cstdint>
#include <functional>

namespace peakmem {

struct Peak {
  uint64_t growth_bytes = 0;  // the high-water mark less the resident set at the start
  bool ok = false;            // the child ran `work` to its end and exited with 0
};

Peak Measure(const std::function<void()>& work, int processors = 0);

// Whether this build's peaks say nothing of the code's own: a sanitizer
// keeps shadow memory and holds freed blocks in quarantine, so a bound set
// for the plain build does not hold there. A test of a bound skips then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumented = true;
#else
inline constexpr bool kInstrumented = false;
#endif

}  // namespace peakmem
