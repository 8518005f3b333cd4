#include "base/small_sha256.h"

#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/cpu_features.h"
#include "base/files.h"
#include "base/scope.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace base {

namespace small_sha256 {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Block(uint32_t h[8], const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
           p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 =
        k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

void PortableBlocks(uint32_t h[8], const unsigned char* p, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) Block(h, p + 64 * i);
}

#if defined(__x86_64__)
// The processor's SHA-256 instructions: a few times the speed of the
// portable rounds on a short line, where every digest is one or two blocks.
// The state is kept as the instructions want it (ABEF and CDGH words).
__attribute__((target("sha,sse4.1"))) void ShaNiBlocks(uint32_t h[8], const unsigned char* p,
                                                       size_t blocks) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xb1);
  __m128i state1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1b);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xf0);
  for (size_t b = 0; b < blocks; ++b, p += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
    for (int i = 0; i < 16; ++i) {
      __m128i& wi = w[i & 3];
      if (i < 4) {
        wi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                              kByteSwap);
      } else {
        // w[i & 3] still holds the words of four rounds ago.
        __m128i x = _mm_sha256msg1_epu32(wi, w[(i + 1) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        wi = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
      }
      __m128i msg =
          _mm_add_epi32(wi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0e));
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1b);
  state1 = _mm_shuffle_epi32(state1, 0xb1);
  state0 = _mm_blend_epi16(tmp, state1, 0xf0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

// The 64 rounds of N blocks side by side, their first sixteen message
// words in w: the rounds of one block each wait on the last, so a lone
// block leaves the unit idle most of the time; the other blocks' rounds
// fill it.
template <int N>
__attribute__((target("sha,sse4.1"), always_inline)) inline void LaneRounds(__m128i (&state0)[N],
                                                                            __m128i (&state1)[N],
                                                                            __m128i (&w)[N][4]) {
  for (int i = 0; i < 16; ++i) {
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i));
    for (int s = 0; s < N; ++s) {
      __m128i& wi = w[s][i & 3];
      if (i >= 4) {
        // w[s][i & 3] still holds the words of four rounds ago.
        __m128i x = _mm_sha256msg1_epu32(wi, w[s][(i + 1) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[s][(i + 3) & 3], w[s][(i + 2) & 3], 4));
        wi = _mm_sha256msg2_epu32(x, w[s][(i + 3) & 3]);
      }
      __m128i msg = _mm_add_epi32(wi, k);
      state1[s] = _mm_sha256rnds2_epu32(state1[s], state0[s], msg);
      state0[s] = _mm_sha256rnds2_epu32(state0[s], state1[s], _mm_shuffle_epi32(msg, 0x0e));
    }
  }
}

// N one-block messages (already padded) side by side. Four at a time were
// a fifth faster per block than two, though their state no longer fits
// the registers.
template <int N>
__attribute__((target("sha,sse4.1"))) void ShaNiLanes(uint32_t* const h[N],
                                                      const unsigned char* const p[N]) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i state0[N], state1[N], abef[N], cdgh[N], w[N][4];
  for (int s = 0; s < N; ++s) {
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h[s])), 0xb1);
    state1[s] =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h[s] + 4)), 0x1b);
    state0[s] = _mm_alignr_epi8(tmp, state1[s], 8);
    state1[s] = _mm_blend_epi16(state1[s], tmp, 0xf0);
    abef[s] = state0[s];
    cdgh[s] = state1[s];
  }
  for (int s = 0; s < N; ++s)
    for (int q = 0; q < 4; ++q)
      w[s][q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[s] + 16 * q)),
                                 kByteSwap);
  LaneRounds<N>(state0, state1, w);
  for (int s = 0; s < N; ++s) {
    __m128i a = _mm_add_epi32(state0[s], abef[s]), c = _mm_add_epi32(state1[s], cdgh[s]);
    __m128i tmp = _mm_shuffle_epi32(a, 0x1b);
    c = _mm_shuffle_epi32(c, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h[s]), _mm_blend_epi16(tmp, c, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h[s] + 4), _mm_alignr_epi8(c, tmp, 8));
  }
}

// The first eight digest bytes of N one-block texts side by side, each
// padded in registers: text s is the first len[s] (at most 55) bytes of
// the 64 at p[s], whatever follows them there. A one-block digest starts
// from the initial state, so only the message words are per text, and the
// key is the A and B words, read off the state without storing it.
template <int N>
__attribute__((target("sha,sse4.1"))) inline void ShaNiHeads(const unsigned char* const p[N],
                                                             const uint8_t len[N],
                                                             uint64_t* const out[N]) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // kInitial as ABEF and CDGH words.
  const __m128i kAbef = _mm_set_epi32(0x6a09e667, 0xbb67ae85, 0x510e527f, 0x9b05688c);
  const __m128i kCdgh = _mm_set_epi32(0x3c6ef372, 0xa54ff53a, 0x1f83d9ab, 0x5be0cd19);
  __m128i state0[N], state1[N], w[N][4];
  for (int s = 0; s < N; ++s) {
    const __m128i n = _mm_set1_epi8(char(len[s]));
    for (int q = 0; q < 4; ++q) {
      const __m128i at =
          _mm_add_epi8(_mm_set_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                       _mm_set1_epi8(char(16 * q)));
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[s] + 16 * q));
      v = _mm_and_si128(v, _mm_cmpgt_epi8(n, at));
      v = _mm_or_si128(v, _mm_and_si128(_mm_cmpeq_epi8(n, at), _mm_set1_epi8(char(0x80))));
      w[s][q] = _mm_shuffle_epi8(v, kByteSwap);
    }
    w[s][3] = _mm_insert_epi32(w[s][3], int(uint32_t(len[s]) * 8), 3);
    state0[s] = kAbef;
    state1[s] = kCdgh;
  }
  LaneRounds<N>(state0, state1, w);
  for (int s = 0; s < N; ++s)
    *out[s] = uint64_t(_mm_extract_epi64(_mm_add_epi32(state0[s], kAbef), 1));
}

bool HasShaInstructions() {
  const CpuFeatureSet& f = CpuFeatures();
  return f.sha && f.sse41 && f.ssse3;
}
#endif

using BlocksFn = void (*)(uint32_t*, const unsigned char*, size_t);

BlocksFn PickBlocks() {
#if defined(__x86_64__)
  if (HasShaInstructions()) return ShaNiBlocks;
#endif
  return PortableBlocks;
}

void Blocks(uint32_t h[8], const unsigned char* p, size_t blocks) {
  static const BlocksFn kBlocks = PickBlocks();
  kBlocks(h, p, blocks);
}

bool UsesShaInstructions() { return PickBlocks() != PortableBlocks; }

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void Store(const uint32_t h[8], uint8_t out[32]) {
  for (int i = 0; i < 8; ++i) {
    uint32_t be = h[i];
    if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap32(be);
    std::memcpy(out + 4 * i, &be, 4);
  }
}

// Pads the last `rest` (< 64) bytes of a message of `n` bytes and hashes
// them into h, then writes the digest.
void Finish(void (*blocks)(uint32_t*, const unsigned char*, size_t), uint32_t h[8],
            const unsigned char* last, size_t rest, uint64_t n, uint8_t out[32]) {
  unsigned char tail[128] = {};
  if (rest) std::memcpy(tail, last, rest);
  tail[rest] = 0x80;
  size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = n * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - size_t(i)] = uint8_t(bits >> (8 * i));
  blocks(h, tail, tail_len / 64);
  Store(h, out);
}

void DigestWith(void (*blocks)(uint32_t*, const unsigned char*, size_t), std::string_view data,
                uint8_t out[32]) {
  uint32_t h[8];
  std::memcpy(h, kInitial, sizeof h);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t full = n / 64;
  if (full) blocks(h, p, full);
  Finish(blocks, h, p + full * 64, n - full * 64, n, out);
}

constexpr size_t kOneBlock = kSmallSha256OneBlock;

// The message's only block: the text, 0x80, zeros, the length in bits.
void PadOneBlock(std::string_view data, unsigned char block[64]) {
  std::memset(block, 0, 64);
  std::memcpy(block, data.data(), data.size());
  block[data.size()] = 0x80;
  uint64_t bits = uint64_t(data.size()) * 8;
  block[62] = uint8_t(bits >> 8);
  block[63] = uint8_t(bits);
}

std::array<uint8_t, 32> PortableDigest(std::string_view data) {
  std::array<uint8_t, 32> out;
  DigestWith(PortableBlocks, data, out.data());
  return out;
}

}  // namespace small_sha256

std::array<uint8_t, 32> SmallSha256(std::string_view data) {
  std::array<uint8_t, 32> out;
  small_sha256::DigestWith(small_sha256::Blocks, data, out.data());
  return out;
}

void SmallSha256Each(std::span<const std::string_view> data, std::array<uint8_t, 32>* out) {
#if defined(__x86_64__)
  static const bool kPairs = small_sha256::HasShaInstructions();
  if (kPairs) {
    using small_sha256::kOneBlock;
    // One-block texts wait until four can be hashed side by side; the last
    // few go as a pair and a single.
    constexpr int kLanes = 4;
    size_t waiting[kLanes];
    int count = 0;
    alignas(16) unsigned char blocks[kLanes][64];
    auto hash = [&]<int N>(std::integral_constant<int, N>, const size_t* at) {
      uint32_t h[N][8];
      uint32_t* hp[N];
      const unsigned char* bp[N];
      for (int s = 0; s < N; ++s) {
        small_sha256::PadOneBlock(data[at[s]], blocks[s]);
        std::memcpy(h[s], small_sha256::kInitial, sizeof h[s]);
        hp[s] = h[s];
        bp[s] = blocks[s];
      }
      small_sha256::ShaNiLanes<N>(hp, bp);
      for (int s = 0; s < N; ++s) small_sha256::Store(h[s], out[at[s]].data());
    };
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i].size() > kOneBlock) {
        small_sha256::DigestWith(small_sha256::ShaNiBlocks, data[i], out[i].data());
        continue;
      }
      waiting[count++] = i;
      if (count == kLanes) {
        hash(std::integral_constant<int, kLanes>(), waiting);
        count = 0;
      }
    }
    const size_t* rest = waiting;
    if (count >= 2) {
      hash(std::integral_constant<int, 2>(), rest);
      rest += 2;
      count -= 2;
    }
    if (count == 1)
      small_sha256::DigestWith(small_sha256::ShaNiBlocks, data[*rest], out[*rest].data());
    return;
  }
#endif
  for (size_t i = 0; i < data.size(); ++i) out[i] = SmallSha256(data[i]);
}

namespace small_sha256 {

#if defined(__x86_64__)
// The texts N at a time.
template <int N>
void ShaNiHeadsOf(const unsigned char* blocks, const uint8_t* lengths, uint64_t* heads) {
  const unsigned char* p[N];
  uint64_t* out[N];
  for (int s = 0; s < N; ++s) {
    p[s] = blocks + 64 * s;
    out[s] = heads + s;
  }
  ShaNiHeads<N>(p, lengths, out);
}
#endif

uint64_t PortableHead(const unsigned char* text, size_t len) {
  unsigned char block[64];
  PadOneBlock({reinterpret_cast<const char*>(text), len}, block);
  uint32_t h[8];
  std::memcpy(h, kInitial, sizeof h);
  PortableBlocks(h, block, 1);
  return uint64_t(h[0]) << 32 | h[1];
}

}  // namespace small_sha256

void SmallSha256Heads(const unsigned char* blocks, const uint8_t* lengths, size_t count,
                      uint64_t* heads) {
#if defined(__x86_64__)
  static const bool kSha = small_sha256::HasShaInstructions();
  if (kSha) {
    // Four side by side were as fast per block as five, six or eight on
    // a Zen 3 processor, three a tenth slower, one or two a fifth; the few
    // left over go together.
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
      small_sha256::ShaNiHeadsOf<4>(blocks + 64 * i, lengths + i, heads + i);
    switch (count - i) {
      case 3:
        return small_sha256::ShaNiHeadsOf<3>(blocks + 64 * i, lengths + i, heads + i);
      case 2:
        return small_sha256::ShaNiHeadsOf<2>(blocks + 64 * i, lengths + i, heads + i);
      case 1:
        return small_sha256::ShaNiHeadsOf<1>(blocks + 64 * i, lengths + i, heads + i);
    }
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i)
    heads[i] = small_sha256::PortableHead(blocks + 64 * i, lengths[i]);
}

namespace {

std::string Hex(const std::array<uint8_t, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 15];
  }
  return s;
}

}  // namespace

std::string SmallSha256Hex(std::string_view data) { return Hex(SmallSha256(data)); }

Result<std::string> SmallSha256FileHex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  ScopeExit close([fd] { ::close(fd); });
  uint32_t h[8];
  std::memcpy(h, small_sha256::kInitial, sizeof h);
  // Not zeroed: a work tree's snapshot hashes thousands of small files.
  constexpr size_t kBuffer = 64 * 1024;
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
  size_t held = 0;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get() + held, kBuffer - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read " + path.string(), errno));
    if (n == 0) break;
    held += size_t(n);
    total += uint64_t(n);
    size_t full = held / 64;
    if (full == 0) continue;
    small_sha256::Blocks(h, buf.get(), full);
    std::memmove(buf.get(), buf.get() + full * 64, held - full * 64);
    held -= full * 64;
  }
  std::array<uint8_t, 32> d;
  small_sha256::Finish(small_sha256::Blocks, h, buf.get(), held, total, d.data());
  return Hex(d);
}

}  // namespace base
