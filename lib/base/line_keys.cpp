#include "base/line_keys.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_features.h"
#include "base/small_sha256.h"
#include "base/utf8.h"

namespace base {

namespace {

// Writes the line from byte `i` on without its white space to `out` + `n`;
// `out` holds three bytes per byte of the line and kStripSpaceSlack more: an
// invalid byte becomes the three bytes of U+FFFD, so the text can grow.
// Gives the length written.
size_t StripSpaceFrom(std::string_view line, size_t i, char* out, size_t n) {
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      out[n] = char(c);
      n += !IsUnicodeSpace(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(line.substr(i), len);
    if (r == 0xfffd && len == 1) {
      std::memcpy(out + n, "\xef\xbf\xbd", 3);
      n += 3;
    } else if (!IsUnicodeSpace(r)) {
      std::memcpy(out + n, line.data() + i, len);
      n += len;
    }
    i += len;
  }
  return n;
}

#if defined(__x86_64__)
// For each set of kept bytes among eight (a bit each), the shuffle that
// moves them to the front in order; 0x80 clears a byte.
struct PackShuffles {
  uint64_t of[256];
  constexpr PackShuffles() : of() {
    for (unsigned m = 0; m < 256; ++m) {
      uint64_t v = 0;
      int k = 0;
      for (int b = 0; b < 8; ++b)
        if (m >> b & 1) v |= uint64_t(b) << (8 * k++);
      for (; k < 8; ++k) v |= uint64_t(0x80) << (8 * k);
      of[m] = v;
    }
  }
};
constexpr PackShuffles kPack;

// The ASCII white space among sixteen bytes, a bit each.
__attribute__((target("ssse3,popcnt"))) inline unsigned SpaceBits(__m128i v) {
  __m128i from_tab = _mm_sub_epi8(v, _mm_set1_epi8(9));  // \t \n \v \f \r: 0 to 4
  __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(4)), from_tab);
  __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  return unsigned(_mm_movemask_epi8(_mm_or_si128(low, blank)));
}

// Shuffles that move the last `rest` of sixteen bytes to the front and
// clear the others: the sixteen bytes from kTailShift + 16 - rest.
alignas(16) constexpr uint8_t kTailShift[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// For a text of 8 to 15 bytes loaded as its first eight and its last eight
// (high half): the shuffle that puts its bytes in order and clears the
// rest, for each length.
struct ShortShuffles {
  uint8_t of[16][16];
  constexpr ShortShuffles() : of() {
    for (int len = 8; len < 16; ++len)
      for (int j = 0; j < 16; ++j) of[len][j] = uint8_t(j < 8 ? j : j < len ? j + 16 - len : 0x80);
  }
};
constexpr ShortShuffles kShort;

// Sixteen bytes at a time while they are ASCII; the rest byte by byte.
// A source line is mostly ASCII, and a big file's edit strips every line.
// Never reads past the line (its end may be the end of a mapping): a tail
// of a long line is loaded as the line's last sixteen bytes and shifted, a
// line of 8 to 15 bytes as two overlapping halves; a copy to the stack
// read back whole stalled every line on the store.
__attribute__((target("ssse3,popcnt"))) size_t StripSpaceVector(std::string_view line, char* out) {
  size_t i = 0, n = 0;
  const char* p = line.data();
  while (i < line.size()) {
    size_t rest = line.size() - i;
    __m128i v;
    unsigned keep;
    if (rest >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      keep = 0xffff;
    } else if (line.size() >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + line.size() - 16));
      v = _mm_shuffle_epi8(
          v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailShift + 16 - rest)));
      keep = (1u << rest) - 1;
    } else if (rest >= 8) {  // the whole line, 8 to 15 bytes
      int64_t first, last;
      std::memcpy(&first, p, 8);
      std::memcpy(&last, p + rest - 8, 8);
      v = _mm_shuffle_epi8(_mm_set_epi64x(last, first),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShort.of[rest])));
      keep = (1u << rest) - 1;
    } else {
      alignas(16) char tail[16] = {};
      std::memcpy(tail, p + i, rest);
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      keep = (1u << rest) - 1;
    }
    if (_mm_movemask_epi8(v) != 0) break;
    keep &= ~SpaceBits(v);
    unsigned lo = keep & 0xff, hi = keep >> 8;
    __m128i shuffle =
        _mm_set_epi64x(int64_t(kPack.of[hi] + 0x0808080808080808ull), int64_t(kPack.of[lo]));
    __m128i packed = _mm_shuffle_epi8(v, shuffle);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n), packed);
    n += size_t(__builtin_popcount(lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n), _mm_srli_si128(packed, 8));
    n += size_t(__builtin_popcount(hi));
    i += std::min<size_t>(rest, 16);
  }
  if (i == line.size()) return n;  // an ASCII line calls nothing more
  return StripSpaceFrom(line, i, out, n);
}

bool HasVectorStrip() { return CpuFeatures().ssse3 && CpuFeatures().popcnt; }
#endif

}  // namespace

size_t StripSpace(std::string_view line, char* out) {
#if defined(__x86_64__)
  static const bool kVector = HasVectorStrip();
  if (kVector) return StripSpaceVector(line, out);
#endif
  return StripSpaceFrom(line, 0, out, 0);
}

namespace internal {

size_t StripSpacePortable(std::string_view line, char* out) {
  return StripSpaceFrom(line, 0, out, 0);
}

}  // namespace internal

namespace {

constexpr size_t kOneBlock = kSmallSha256OneBlock;

uint64_t KeyOf(const std::array<uint8_t, 32>& md) {
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | md[size_t(i)];
  return key;
}

}  // namespace

uint64_t StrippedLineKey(std::string_view line) {
  // The line's text on the stack when it fits: a line rarely needs more,
  // and a hook fingerprints thousands.
  char buf[768];
  std::string spill;
  char* out = buf;
  if (line.size() * 3 + kStripSpaceSlack > sizeof buf) {
    spill.resize(line.size() * 3 + kStripSpaceSlack);
    out = spill.data();
  }
  // Our own SHA-256: a hook that fingerprints a few lines would spend
  // more time loading the crypto library than hashing.
  size_t len = StripSpace(line, out);
  if (len > kOneBlock) return KeyOf(base::SmallSha256({out, len}));
  uint8_t one = uint8_t(len);
  uint64_t key;
  base::SmallSha256Heads(reinterpret_cast<const unsigned char*>(out), &one, 1, &key);
  return key;
}

namespace {

// The lines a chunk at a time with one way of stripping, chosen once for
// the list: choosing it for each line through StripSpace, and the calls
// that took, cost a tenth of a line's fingerprint.
template <size_t (*Strip)(std::string_view, char*)>
void FingerprintChunks(std::span<const std::string_view> lines, uint64_t* keys) {
  // Each line is stripped straight into its own 64-byte slot, which the
  // digest reads as the line's only block and pads in registers: no text
  // is copied, cleared or padded in memory. A chunk of slots is filled
  // before any is hashed, so a slot's stores are long done when its block
  // is loaded (reading back fresh stores of other widths stalls), and the
  // digests of a chunk are made side by side. The chunk stays on the
  // stack, so a helper thread allocates nothing (its first allocation
  // costs it a fresh arena's pages).
  constexpr size_t kChunk = 64;
  constexpr size_t kSlot = 64;
  // Past the last slot: room for the strip of a line of up to some 250
  // bytes, which may write past its slot (the strip's wide stores, three
  // bytes for a stray byte); a longer line goes on its own.
  constexpr size_t kTail = 768;
  alignas(64) char slots[kChunk * kSlot + kTail];
  std::array<uint8_t, kChunk> lengths;
  std::array<uint64_t, kChunk> heads;
  std::array<size_t, kChunk> line_of;
  size_t i = 0;
  while (i < lines.size()) {
    size_t n = 0;
    for (; i < lines.size() && n < kChunk; ++i) {
      std::string_view line = lines[i];
      char* slot = slots + kSlot * n;
      if (line.size() * 3 + kStripSpaceSlack > sizeof slots - kSlot * n) {
        keys[i] = StrippedLineKey(line);
        continue;
      }
      size_t len = Strip(line, slot);
      if (len > kOneBlock) {
        keys[i] = KeyOf(base::SmallSha256({slot, len}));
        continue;
      }
      lengths[n] = uint8_t(len);
      line_of[n] = i;
      ++n;
    }
    base::SmallSha256Heads(reinterpret_cast<const unsigned char*>(slots), lengths.data(), n,
                           heads.data());
    for (size_t k = 0; k < n; ++k) keys[line_of[k]] = heads[k];
  }
}

#if defined(__x86_64__)
__attribute__((target("ssse3,popcnt"))) void FingerprintKeysVector(
    std::span<const std::string_view> lines, uint64_t* keys) {
  FingerprintChunks<StripSpaceVector>(lines, keys);
}
#endif

}  // namespace

void StrippedLineKeys(std::span<const std::string_view> lines, uint64_t* keys) {
#if defined(__x86_64__)
  static const bool kVector = HasVectorStrip();
  if (kVector) return FingerprintKeysVector(lines, keys);
#endif
  FingerprintChunks<internal::StripSpacePortable>(lines, keys);
}

namespace internal {

void StrippedLineKeysPortable(std::span<const std::string_view> lines, uint64_t* keys) {
  FingerprintChunks<StripSpacePortable>(lines, keys);
}

}  // namespace internal

}  // namespace base
