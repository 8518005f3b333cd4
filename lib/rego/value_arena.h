// An arena for the nodes of a big document's values, internal to the
// library: while a scope is open on a thread, the strings, arrays and
// objects that thread makes through Value::PackedStr, ArrayOf and
// SortedObjectOf are cut from large blocks in the order they are made
// instead of one allocation each, so they take less memory and lie in the
// order readers walk them. The values stay independent of the scope, which
// may end first; a block is freed when the last of its nodes dies.
//
//   { rego::detail::ArenaScope arena;   // the JSON reader of a big text
//     rego::Value s = rego::Value::PackedStr("text"); }
#pragma once

#include <cstddef>
#include <cstdint>

namespace rego::detail {

class BlockFiller;

class ArenaScope {
 public:
  // `fill_ahead`: a thread of the scope's own maps and faults in the next
  // blocks while the current one is cut, for a text big enough to pay for
  // the thread.
  explicit ArenaScope(bool fill_ahead = false);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

  // The scope open on this thread, or null.
  static ArenaScope* Current();
  // Room for a node of `bytes` (a multiple of 8) in the current block, or
  // null when it is too big to share one and goes to the heap as usual.
  void* Cut(size_t bytes);

 private:
  void Retire();
  ArenaScope* outer_;
  BlockFiller* filler_ = nullptr;
  char* block_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  int64_t made_ = 0;  // nodes cut from the current block
};

}  // namespace rego::detail
