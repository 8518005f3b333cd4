// Sixteen lower-case hex digits and the 64-bit value they spell, read and
// written all at once with SSE2 (every x86-64 processor), for the keys that
// ledgers and checkpoints store by the million; the digit-at-a-time forms
// beside them are what the tests compare them with.
//
//   char text[16]; base::WriteHex16(0x0123456789abcdefull, text);   // "0123456789abcdef"
//   uint64_t v; bool ok = base::ReadHex16({text, 16}, v);            // false on any other text
#pragma once

#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base {

// The sixteen lower-case hex digits of `v`, most significant first, into
// out[0..16) (no terminator).
void WriteHex16(uint64_t v, char* out);

namespace internal {

inline bool ReadHex16Portable(std::string_view text, uint64_t& value) {
  if (text.size() != 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  value = v;
  return true;
}

void WriteHex16Portable(uint64_t v, char* out);

}  // namespace internal

// The value of `text` when it is exactly sixteen lower-case hex digits.
[[gnu::always_inline]] inline bool ReadHex16(std::string_view text, uint64_t& value) {
#if defined(__SSE2__)
  if (text.size() != 16) return false;
  // A digit is at most 9 above '0', a letter at most 5 above 'a', both
  // counted without sign, so any other byte lands above.
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
  __m128i from_0 = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  __m128i from_a = _mm_sub_epi8(v, _mm_set1_epi8('a'));
  __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(from_0, _mm_set1_epi8(9)), from_0);
  __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(5)), from_a);
  if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xffff) return false;
  __m128i nibbles = _mm_sub_epi8(from_0, _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
  // Each pair of digits into one byte, the first digit the high half.
  __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00ff)), 4),
                               _mm_srli_epi16(nibbles, 8));
  uint64_t bytes = uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(pairs, pairs)));
  // The first pair is the most significant byte.
  value = __builtin_bswap64(bytes);
  return true;
#else
  return internal::ReadHex16Portable(text, value);
#endif
}

}  // namespace base
