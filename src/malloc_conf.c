// jemalloc's compiled-in options for quillbeam (read once, at its first
// allocation; MALLOC_CONF in the environment still overrides them).
// Arenas and their metadata on transparent huge pages: a process that
// builds a few hundred megabytes of small nodes then takes a page fault
// per 2 MiB instead of per 4 KiB. Where the kernel has huge pages off this
// is a no-op. No separate arena for allocations past 8 MiB (its default):
// that arena hands freed pages back at once, so the next big buffer (a
// document's bytes, then its stored copy, then its base64 text) faults in
// fresh zeroed pages again instead of reusing them.
#include <stdlib.h>
#include <sys/prctl.h>

const char* malloc_conf = "thp:always,metadata_thp:auto,oversize_threshold:0";

// The allocator's bootstrap touches its first two metadata blocks and its
// first extent; on huge pages the kernel zeroes three 2 MiB pages for them,
// a seventh of the time of a `--help`. Bootstrapped with huge pages off for
// this process, those first ranges stay on small pages and every range
// mapped after them still gets huge pages. A parent that turned them off
// for us keeps them off.
static void BootstrapMallocOnSmallPages(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) != 0) return;
  if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) return;
  // Through a volatile pointer: the compiler drops an unused malloc/free pair.
  void* volatile first = malloc(1);
  free(first);
  prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
}

// Before every constructor, so that no static initialiser allocates first.
typedef void (*PreInit)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) static const PreInit kBootstrapMalloc =
    BootstrapMallocOnSmallPages;
