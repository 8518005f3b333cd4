#include "base/find_bytes.h"

#include <cstring>

#include "base/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

namespace {

constexpr size_t kNone = std::string_view::npos;

// Places are filtered by three of the needle's bytes together (its first,
// its last and the one before the last), and only those that have all
// three are compared whole: bytes a needle's length apart rarely match by
// chance even where each alone is on every line, and names that share a
// prefix and an extension mostly differ just before it.
struct Probe {
  const char* h;
  std::string_view needle;
  size_t last;  // the last place the needle fits
  size_t mid;   // the offset of the third byte

  bool At(size_t i) const {
    return h[i] == needle[0] && h[i + needle.size() - 1] == needle.back() &&
           h[i + mid] == needle[mid] &&
           std::memcmp(h + i + 1, needle.data() + 1, needle.size() - 2) == 0;
  }
  // The first place from `i` on whose three bytes are set in `mask`'s bits
  // (bit k for place i + k) and that holds the whole needle.
  bool Check(size_t i, unsigned mask, size_t& found) const {
    while (mask) {
      size_t at = i + size_t(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, needle.size() - 2) == 0) {
        found = at;
        return true;
      }
      mask &= mask - 1;
    }
    return false;
  }
};

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t FindAvx2(const Probe& p, size_t i) {
  const char* h = p.h;
  const size_t n = p.needle.size(), mid = p.mid, stop = p.last + 1;
  const __m256i first = _mm256_set1_epi8(p.needle[0]), tail = _mm256_set1_epi8(p.needle[n - 1]),
                third = _mm256_set1_epi8(p.needle[mid]);
  for (; i + 32 <= stop; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + n - 1));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + mid));
    __m256i hit =
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first),
                         _mm256_and_si256(_mm256_cmpeq_epi8(b, tail), _mm256_cmpeq_epi8(c, third)));
    unsigned mask = unsigned(_mm256_movemask_epi8(hit));
    size_t found;
    if (__builtin_expect(mask != 0, 0) && p.Check(i, mask, found)) return found;
  }
  for (; i < stop; ++i)
    if (p.At(i)) return i;
  return kNone;
}

bool HasAvx2() { return CpuFeatures().avx2; }
#endif

size_t FindPortable(const Probe& p, size_t i) {
  const size_t stop = p.last + 1;
#if defined(__SSE2__)
  const char* h = p.h;
  const size_t n = p.needle.size(), mid = p.mid;
  const __m128i first = _mm_set1_epi8(p.needle[0]), tail = _mm_set1_epi8(p.needle[n - 1]),
                third = _mm_set1_epi8(p.needle[mid]);
  for (; i + 16 <= stop; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + mid));
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(a, first),
                                _mm_and_si128(_mm_cmpeq_epi8(b, tail), _mm_cmpeq_epi8(c, third)));
    unsigned mask = unsigned(_mm_movemask_epi8(hit));
    size_t found;
    if (__builtin_expect(mask != 0, 0) && p.Check(i, mask, found)) return found;
  }
#endif
  for (; i < stop; ++i)
    if (p.At(i)) return i;
  return kNone;
}

}  // namespace

namespace {

size_t Find(std::string_view hay, std::string_view needle, size_t from, bool wide) {
  const size_t n = needle.size();
  if (from > hay.size()) return kNone;
  if (n == 0) return from;
  if (hay.size() - from < n) return kNone;
  if (n == 1) {
    const void* p = std::memchr(hay.data() + from, needle[0], hay.size() - from);
    return p ? size_t(static_cast<const char*>(p) - hay.data()) : kNone;
  }
  const Probe probe{hay.data(), needle, hay.size() - n, n > 2 ? n - 2 : 0};
#if defined(__x86_64__)
  if (wide && HasAvx2()) return FindAvx2(probe, from);
#endif
  (void)wide;
  return FindPortable(probe, from);
}

}  // namespace

size_t FindBytes(std::string_view hay, std::string_view needle, size_t from) {
  return Find(hay, needle, from, true);
}

size_t internal::FindBytesPortable(std::string_view hay, std::string_view needle, size_t from) {
  return Find(hay, needle, from, false);
}

}  // namespace base
