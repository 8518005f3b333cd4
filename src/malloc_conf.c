// jemalloc's compiled-in options for quillbeam (read once, at its first
// allocation; MALLOC_CONF in the environment still overrides them).
// Arenas and their metadata on transparent huge pages: a process that
// builds a few hundred megabytes of small nodes then takes a page fault
// per 2 MiB instead of per 4 KiB. Where the kernel has huge pages off this
// is a no-op. No separate arena for allocations past 8 MiB (its default):
// that arena hands freed pages back at once, so the next big buffer (a
// document's bytes, then its stored copy, then its base64 text) faults in
// fresh zeroed pages again instead of reusing them.
const char* malloc_conf = "thp:always,metadata_thp:auto,oversize_threshold:0";
