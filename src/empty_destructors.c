// Keeps destructors that do nothing out of the process's exit handlers.
// protoc gives each default instance of a generated message (about 1,800
// in this executable) a destructor with an empty body, since GCC has no
// attribute that leaves a static object undestroyed; each one was
// registered before main, filling blocks of exit handlers, and called at
// exit, about a seventh of the instructions of a `--help`. The executable
// is linked with --wrap=__cxa_atexit, so every registration made by its
// own code and its static archives passes here; one whose function is a
// lone return is dropped, since running it would change nothing, and so is
// one of those the link places between the two markers below, by its
// address alone.
//
//   -Wl,--wrap=__cxa_atexit   (cmake/StaticLink.cmake)
#include "empty_destructors.h"

#include <stdint.h>

int __real___cxa_atexit(void (*fn)(void*), void* arg, void* dso);
int __wrap___cxa_atexit(void (*fn)(void*), void* arg, void* dso);

// The link places these two just before and just after the destructors of
// default instances it puts side by side, and checks that nothing else lies
// between them (cmake/static_link.py); a registration of one of those is
// then dropped by its address, without reading its code, whose pages were
// most of the check's cost. Where the link does not order them, the two are
// neighbours and nothing lies between. Defined before any other function,
// so that they are neighbours in this file's code.
__attribute__((used, noinline, section(".text.qb_empty_destructors_first"))) void
qb_empty_destructors_first(void) {}
__attribute__((used, noinline, section(".text.qb_empty_destructors_last"))) void
qb_empty_destructors_last(void) {}

int qb_destructor_does_nothing(void (*fn)(void*)) {
#if defined(__x86_64__)
  const unsigned char* code = (const unsigned char*)fn;
  if (code[0] == 0xC3) return 1;  // ret
  // endbr64; ret, as code built with indirect-branch tracking starts
  return code[0] == 0xF3 && code[1] == 0x0F && code[2] == 0x1E && code[3] == 0xFA &&
         code[4] == 0xC3;
#else
  (void)fn;
  return 0;
#endif
}

int __wrap___cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
  uintptr_t at = (uintptr_t)fn;
  if (at > (uintptr_t)qb_empty_destructors_first && at < (uintptr_t)qb_empty_destructors_last)
    return 0;
  if (qb_destructor_does_nothing(fn)) return 0;
  return __real___cxa_atexit(fn, arg, dso);
}
