// toml++'s compiled part, built into the statically linked executable in
// place of libtomlplusplus.so (Debian ships no archive of it): the library's
// own way of placing its implementation in one translation unit when it is
// not used header-only.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
