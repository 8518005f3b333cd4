// The structure scan of the parallel JSON reader (internal to the library):
// what a part of a text holds of quotes and brackets, and where an array's
// item starts in it, so that threads can read items ahead of the reader of
// the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace rego::detail {

// What the structure scan saw of one part of a text: whether it holds an
// odd number of quotes that are not escaped, and how much deeper it ends
// than it starts, counting the brackets outside strings for either state
// the part may start in.
struct PartShape {
  bool odd_quotes = false;
  int64_t depth_if_outside = 0;
  int64_t depth_if_inside = 0;
};

// The shape of s[from, to), sixteen bytes a step where SSE2 is.
PartShape ScanPart(std::string_view s, size_t from, size_t to);

// Where an array's item starts after a comma in s[from, to), with its depth,
// for a text whose state at `from` is known (inside a string or not, `depth`
// containers open).
std::optional<std::pair<size_t, int>> FindItemStart(std::string_view s, size_t from, size_t to,
                                                    bool in, int64_t depth);

// After an array's end at `from`, with `depth` containers still open: an
// item after the first of the next array to open before `to`.
std::optional<std::pair<size_t, int>> FindNextArrayItem(std::string_view s, size_t from, size_t to,
                                                        int64_t depth);

}  // namespace rego::detail
