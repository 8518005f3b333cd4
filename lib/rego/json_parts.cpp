#include "rego/json_parts.h"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rego::detail {

namespace {

// Whether the byte at `i` follows an odd number of backslashes. Outside
// strings JSON has none, so this holds whichever state the byte is read in.
bool Escaped(std::string_view s, size_t i) {
  size_t n = 0;
  while (n < i && s[i - 1 - n] == '\\') ++n;
  return n & 1;
}

}  // namespace

PartShape ScanPart(std::string_view s, size_t from, size_t to) {
  PartShape r;
  bool in = false;  // as if the part starts outside a string
  int64_t depth[2] = {0, 0};
  const auto one = [&](size_t i) {
    const char c = s[i];
    if (c == '"') {
      if (!Escaped(s, i)) in = !in;
    } else if (c == '[' || c == '{') {
      ++depth[in];
    } else if (c == ']' || c == '}') {
      --depth[in];
    }
  };
  size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');   // and '[' once 0x20 is set
  const __m128i close = _mm_set1_epi8('}');  // and ']'
  for (; i + 16 <= to; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i folded = _mm_or_si128(v, lower);
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    for (unsigned mask = unsigned(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      one(i + size_t(__builtin_ctz(mask)));
    }
  }
#endif
  for (; i < to; ++i) one(i);
  r.odd_quotes = in;
  r.depth_if_outside = depth[0];
  r.depth_if_inside = depth[1];
  return r;
}

namespace {

bool JsonSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// How far past the first array item it finds the structure scan looks for
// one of an array around it: the outermost array's items share the text
// most evenly between the threads.
constexpr size_t kOuterItemWindow = 64 << 10;

}  // namespace

// A place in [from, to) where an array's item starts after a comma, for a
// text whose state at `from` is known: inside a string or not, and `depth`
// containers open. The commas looked at are those of the containers open
// at `from`, innermost first; a container whose member after the comma is
// a name and a colon is an object. Of the arrays found within
// kOuterItemWindow of the first, the outermost one's item is taken.
std::optional<std::pair<size_t, int>> FindItemStart(std::string_view s, size_t from, size_t to,
                                                    bool in, int64_t depth) {
  std::optional<std::pair<size_t, int>> found;
  int64_t level = depth;
  size_t i = from;
  if (in && i < to && Escaped(s, i)) ++i;
  while (i < to) {
    const char c = s[i];
    if (in) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') in = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) break;
      level = std::min(level, depth);
    } else if (c == ',' && depth <= level) {
      size_t j = i + 1;
      while (j < s.size() && JsonSpace(s[j])) ++j;
      size_t after = j;
      if (after < s.size() && s[after] == '"') {
        for (++after; after < s.size() && s[after] != '"'; ++after) {
          if (s[after] == '\\') ++after;
        }
        for (++after; after < s.size() && JsonSpace(s[after]); ++after) {
        }
      }
      if (after >= s.size()) break;
      if (s[after] != ':' && depth <= INT32_MAX) {
        if (!found) to = std::min(to, i + kOuterItemWindow);
        found = std::pair{j, int(depth)};
      }
      if (--level <= 0) break;
    }
    ++i;
  }
  return found;
}

// After an array's end at `from`, with `depth` containers still open: an
// item after the first of the next array to open before `to`.
std::optional<std::pair<size_t, int>> FindNextArrayItem(std::string_view s, size_t from, size_t to,
                                                        int64_t depth) {
  bool in = false;
  for (size_t i = from; i < to; ++i) {
    const char c = s[i];
    if (in) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in = false;
      }
      continue;
    }
    if (c == '"') {
      in = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return std::nullopt;
    } else if (c == '[') {
      return FindItemStart(s, i + 1, to, false, depth + 1);
    }
  }
  return std::nullopt;
}

}  // namespace rego::detail
