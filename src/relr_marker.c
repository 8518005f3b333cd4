// Marks quillbeam as carrying packed relative relocations (DT_RELR), which
// glibc 2.36 applies only to objects that depend on its GLIBC_ABI_DT_RELR
// version. GNU ld adds that dependency itself with -z pack-relative-relocs;
// lld 14 packs (--pack-dyn-relocs=relr) but does not, so one reference to
// the version's marker symbol brings it in.
extern char GLIBC_ABI_DT_RELR[] __attribute__((weak));
__attribute__((used, retain)) static void* const qb_relr_marker = GLIBC_ABI_DT_RELR;
