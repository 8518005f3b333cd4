// jemalloc's compiled-in options for quillbeam (read once, at its first
// allocation; MALLOC_CONF in the environment does not reach this statically
// linked allocator).
// Arenas and their metadata on transparent huge pages: a process that
// builds a few hundred megabytes of small nodes then takes a page fault
// per 2 MiB instead of per 4 KiB. Where the kernel has huge pages off this
// is a no-op. No separate arena for allocations past 8 MiB (its default):
// that arena hands freed pages back at once, so the next big buffer (a
// document's bytes, then its stored copy, then its base64 text) faults in
// fresh zeroed pages again instead of reusing them. One arena for all
// threads: by default each new thread gets an arena of its own, whose first
// extents are fresh huge pages, so a command that spreads its work over the
// processors grew by some 4 MB a processor (a big document's evaluation
// 152 MB on one, 200 MB on fifteen) and a hook's threads each faulted in
// their own arena; the threads' caches still serve most allocations without
// the arena's lock.
#include <stdlib.h>
#include <sys/prctl.h>

const char* malloc_conf = "thp:always,metadata_thp:auto,oversize_threshold:0,narenas:1";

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
