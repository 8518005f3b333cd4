#include "base/hex16.h"

namespace base {

void WriteHex16(uint64_t v, char* out) {
#if defined(__SSE2__)
  // All sixteen digits at once: the high and low nibble of each byte side
  // by side, then '0' or 'a' - 10 added to each.
  __m128i x = _mm_cvtsi64_si128(int64_t(__builtin_bswap64(v)));
  __m128i lo = _mm_and_si128(x, _mm_set1_epi8(0x0f));
  __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi8(0x0f));
  __m128i n = _mm_unpacklo_epi8(hi, lo);
  __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
  __m128i digits = _mm_add_epi8(n, _mm_add_epi8(letter, _mm_set1_epi8('0')));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits);
#else
  internal::WriteHex16Portable(v, out);
#endif
}

namespace internal {

void WriteHex16Portable(uint64_t v, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kHex[v & 15];
}

}  // namespace internal

}  // namespace base
