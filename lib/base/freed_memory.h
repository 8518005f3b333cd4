// Memory that the allocator keeps of freed blocks, handed back to the
// system. Allocators keep what a program frees for its next allocations,
// which serves small blocks well; but after a million small blocks go, a
// large buffer allocated next does not fit in the holes they leave, and the
// process would hold both.
//
//   records.clear();
//   base::ReleaseFreedMemory();   // before reading a big file
#pragma once

namespace base {

// jemalloc's arenas are purged when it is the allocator; glibc's heap is
// trimmed otherwise. Costs a pass over the allocator's free lists: call it
// once after a large release, not in a loop.
void ReleaseFreedMemory();

}  // namespace base
