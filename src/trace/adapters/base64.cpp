/*
 * Turns bytes into padded base64 text and back, one group at a time: three bytes pass through a
 * 24-bit number as four 6-bit digits. Both directions rest on one alphabet, which the decoder
 * reads through a reverse table built from it at compile time. Decoding gives no partial result:
 * the first bad group refuses the whole text.
 */
#include "trace/adapters/base64.h"

#include <array>
#include <cstdint>

namespace qb::trace::adapters {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
// Indexed by the byte as unsigned, since a plain char may be negative; -1 marks bytes outside the
// alphabet.
constexpr auto kTable = MakeTable();

}  // namespace

std::optional<std::string> DecodeBase64Strict(std::string_view s) {
  // Empty input passes and decodes to an empty string, not to nullopt.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding only at the end, as the last one or two characters.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = kTable[static_cast<uint8_t>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // "TWE=" gives 19, 22, 4, 0, so n is 0x4D6100 and "Ma" comes out; "TWF=" leaves 0x40 in the
    // low byte and is refused.
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits under the padding must be zero (canonical encoding).
    if (pad == 2 && (n & 0xFFFF)) return std::nullopt;
    if (pad == 1 && (n & 0xFF)) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string EncodeBase64(std::string_view b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t n =
        (uint32_t(uint8_t(b[i])) << 16) | (uint32_t(uint8_t(b[i + 1])) << 8) | uint8_t(b[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two digits and "==": "M" becomes "TQ==".
  if (size_t rest = b.size() - i) {
    uint32_t n = uint32_t(uint8_t(b[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(b[i + 1])) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qb::trace::adapters
