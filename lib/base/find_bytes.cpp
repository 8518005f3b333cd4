#include "base/find_bytes.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace base {

// Places are filtered sixteen at a time by the needle's first and last
// bytes together, and only those that have both are compared whole: two
// bytes a needle's length apart rarely match by chance even where either
// alone is on every line.
size_t FindBytes(std::string_view hay, std::string_view needle, size_t from) {
  constexpr size_t kNone = std::string_view::npos;
  const size_t n = needle.size();
  if (from > hay.size()) return kNone;
  if (n == 0) return from;
  if (hay.size() - from < n) return kNone;
  const char* h = hay.data();
  if (n == 1) {
    const void* p = std::memchr(h + from, needle[0], hay.size() - from);
    return p ? size_t(static_cast<const char*>(p) - h) : kNone;
  }
  const size_t last = hay.size() - n;  // the last place the needle fits
  const char head = needle[0], tail = needle[n - 1];
  size_t i = from;
#ifdef __SSE2__
  const __m128i heads = _mm_set1_epi8(head), tails = _mm_set1_epi8(tail);
  for (; i + 16 <= last + 1; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    unsigned mask = unsigned(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, heads), _mm_cmpeq_epi8(b, tails))));
    while (mask) {
      size_t at = i + size_t(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, n - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; ++i)
    if (h[i] == head && h[i + n - 1] == tail &&
        std::memcmp(h + i + 1, needle.data() + 1, n - 2) == 0)
      return i;
  return kNone;
}

}  // namespace base
