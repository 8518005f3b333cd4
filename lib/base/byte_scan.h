// Scans of a text for bytes sixteen at a time with SSE2 (every x86-64
// processor): counting or visiting one byte's places, and finding where
// printable ASCII ends. The trace store reads and writes texts of millions
// of lines through them; the byte-at-a-time forms beside them are what the
// tests compare them with.
//
//   size_t feeds = base::CountByte(text, '\n');
//   base::ForEachByte(text, '\n', [&](size_t at) { starts.push_back(at + 1); return true; });
//   bool plain = base::FindNotPlain<'"', '\\'>(text) == text.size();
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

namespace internal {

inline size_t CountBytePortable(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

template <class F>
void ForEachBytePortable(std::string_view text, char c, F&& f) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == c && !f(i)) return;
}

template <char... kStops>
size_t FindNotPlainPortable(std::string_view text, size_t from = 0) {
  for (size_t i = from; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || ((text[i] == kStops) || ...)) return i;
  }
  return text.size();
}

}  // namespace internal

// How often `c` occurs in `text`.
inline size_t CountByte(std::string_view text, char c) {
  size_t n = 0, i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  while (i + 16 <= text.size()) {
    // Byte counters of at most 255 blocks, then summed.
    __m128i counts = _mm_setzero_si128();
    size_t blocks = (text.size() - i) / 16;
    if (blocks > 255) blocks = 255;
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, wanted));
    }
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += size_t(_mm_cvtsi128_si64(sums)) + size_t(_mm_extract_epi16(sums, 4));
  }
#endif
  return n + internal::CountBytePortable(text.substr(i), c);
}

// Calls f(i) for each place i of `c` in `text`, in order, until f gives
// false.
template <class F>
void ForEachByte(std::string_view text, char c, F&& f) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    for (unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted))); m; m &= m - 1)
      if (!f(i + size_t(__builtin_ctz(m)))) return;
  }
#endif
  for (; i < text.size(); ++i)
    if (text[i] == c && !f(i)) return;
}

// Where the first byte at or after `from` stands that is not printable ASCII
// (0x20 to 0x7e) or is one of kStops; text.size() when there is none.
template <char... kStops>
size_t FindNotPlain(std::string_view text, size_t from = 0) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x1f), high = _mm_set1_epi8(0x7f);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Signed: bytes from 0x80 up are below 0x1f too.
    __m128i plain = _mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, high));
    __m128i stop = _mm_setzero_si128();
    ((stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(kStops)))), ...);
    unsigned ok = unsigned(_mm_movemask_epi8(_mm_andnot_si128(stop, plain)));
    if (ok != 0xffff) return i + size_t(__builtin_ctz(~ok));
  }
#endif
  return internal::FindNotPlainPortable<kStops...>(text, i);
}

}  // namespace base
