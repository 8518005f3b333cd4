#include "base/freed_memory.h"

#include <malloc.h>

#include <cstddef>

// Defined when jemalloc is linked in place of the C library's allocator.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace base {

void ReleaseFreedMemory() {
  if (mallctl) {
    // 4096 is MALLCTL_ARENAS_ALL: every arena.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace base
