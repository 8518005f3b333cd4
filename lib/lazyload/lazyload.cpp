#include "lazyload/lazyload.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern "C" void qb_lazy_resolve(void** slot, const char* name, const char* soname) {
  // Local: the library's symbols stay out of the global scope, so nothing
  // loaded later binds to them by accident. dlopen of a loaded library only
  // counts a reference, so each call may open it again.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  void* fn = handle ? dlsym(handle, name) : nullptr;
  if (!fn) {
    const char* err = dlerror();
    std::fprintf(stderr, "%s: cannot load %s from %s: %s\n", program_invocation_short_name, name,
                 soname, err ? err : "symbol not found");
    std::fflush(stderr);
    _exit(127);
  }
  // Another thread may resolve the same entry at once; both store the same
  // address.
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
}
