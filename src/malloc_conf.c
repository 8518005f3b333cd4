// jemalloc's compiled-in options for quillbeam (read once, at its first
// allocation; MALLOC_CONF in the environment still overrides them).
// Arenas and their metadata on transparent huge pages: a process that
// builds a few hundred megabytes of small nodes then takes a page fault
// per 2 MiB instead of per 4 KiB. Where the kernel has huge pages off this
// is a no-op.
const char* malloc_conf = "thp:always,metadata_thp:auto";
