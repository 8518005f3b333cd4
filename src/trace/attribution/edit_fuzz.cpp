// Fuzzes the edit diff and the undoing of a tool call's replacements under
// a short time limit. The input is split at its first NUL byte into the
// before- and after-content; the rest of the after part, split at further
// NULs, gives replacement pairs. Nothing may crash, and the figures of an
// edit must stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trace/attribution/edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::trace;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  size_t nul = raw.find('\0');
  std::string_view before = raw.substr(0, nul);
  std::string_view after = nul == std::string_view::npos ? "" : raw.substr(nul + 1);
  std::vector<agent::HookEdit> edits;
  if (size_t split = after.find('\0'); split != std::string_view::npos) {
    std::string_view rest = after.substr(split + 1);
    after = after.substr(0, split);
    while (!rest.empty()) {
      size_t a = rest.find('\0');
      std::string_view old_s = rest.substr(0, a);
      rest = a == std::string_view::npos ? "" : rest.substr(a + 1);
      size_t b = rest.find('\0');
      std::string_view new_s = rest.substr(0, b);
      rest = b == std::string_view::npos ? "" : rest.substr(b + 1);
      edits.push_back({std::string(old_s), std::string(new_s)});
    }
  }
  attribution::Edit e = attribution::ComputeEdit(before, after, std::chrono::milliseconds(5));
  int64_t in_ranges = 0;
  for (const auto& r : e.ranges) in_ranges += r.end - r.start + 1;
  if (in_ranges != e.added_count || int64_t(e.added.size()) > e.added_count ||
      int64_t(e.removed.size()) > e.removed_count)
    std::abort();
  (void)attribution::ReverseApplyEdits(after, edits);
  return 0;
}
