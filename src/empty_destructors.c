// Keeps destructors that do nothing out of the process's exit handlers.
// protoc gives each default instance of a generated message (about 1,800
// in this executable) a destructor with an empty body, since GCC has no
// attribute that leaves a static object undestroyed; each one was
// registered before main, filling blocks of exit handlers, and called at
// exit, about a seventh of the instructions of a `--help`. The executable
// is linked with --wrap=__cxa_atexit, so every registration made by its
// own code and its static archives passes here; one whose function is a
// lone return is dropped, since running it would change nothing.
//
//   -Wl,--wrap=__cxa_atexit   (cmake/StaticLink.cmake)
#include "empty_destructors.h"

int __real___cxa_atexit(void (*fn)(void*), void* arg, void* dso);
int __wrap___cxa_atexit(void (*fn)(void*), void* arg, void* dso);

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
  if (qb_destructor_does_nothing(fn)) return 0;
  return __real___cxa_atexit(fn, arg, dso);
}
