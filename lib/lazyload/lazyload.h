// Shared libraries loaded when one of their functions is first called.
//
// cmake/lazy_stubs.py writes, for a library, a stub of every exported
// function that jumps through a table; the first call of each lands in
// qb_lazy_resolve, which dlopens the library, looks the function up and
// fills the entry. An executable that links the stubs in place of the
// library (cmake/StaticLink.cmake does so for curl, libarchive, libzip,
// libnats, libxml2, OpenSSL and libssh2) maps none of its dependency tree
// and runs none of its constructors on a run that never calls it.
//
//   qb_lazy_stubs(lazy_curl SONAME libcurl.so.4 FILE /usr/lib/.../libcurl.so.4)
//   target_link_libraries(tool PRIVATE lazy_curl)  // instead of -lcurl
//   ... the first call of a curl function in tool loads libcurl.so.4.
//
// A library or function that cannot be found ends the process with status
// 127 and a message naming it, as the dynamic loader does at start-up.
#pragma once

extern "C" {
// Called by the stubs: stores the address of `name` from `soname` in `*slot`.
void qb_lazy_resolve(void** slot, const char* name, const char* soname);
}
