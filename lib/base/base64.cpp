#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) r[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return r;
}
constexpr auto kReverse = MakeReverse();

}  // namespace

void Base64EncodeTo(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  // Encoded through a small buffer, so the new room is written once
  // instead of zeroed first.
  char chunk[4096];
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  while (i + 3 <= bytes.size()) {
    char* o = chunk;
    for (; i + 3 <= bytes.size() && o + 4 <= chunk + sizeof chunk; i += 3) {
      uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = kAlphabet[(v >> 6) & 63];
      *o++ = kAlphabet[v & 63];
    }
    out.append(chunk, size_t(o - chunk));
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Base64EncodeTo(bytes, out);
  return out;
}

Result<std::string> Base64Decode(std::string_view input, const Base64Options& options) {
  std::string stripped;
  std::string_view text = input;
  if (options.skip_line_breaks &&
      (input.find('\n') != std::string_view::npos || input.find('\r') != std::string_view::npos)) {
    stripped.reserve(input.size());
    for (char c : input) {
      if (c != '\r' && c != '\n') stripped += c;
    }
    text = stripped;
  }
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - pad, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  size_t full = pad ? n - 4 : n;
  for (size_t i = 0; i < full; i += 4) {
    int a = kReverse[in[i]], b = kReverse[in[i + 1]], c = kReverse[in[i + 2]],
        d = kReverse[in[i + 3]];
    if ((a | b | c | d) < 0) {
      size_t bad = i;
      while (kReverse[in[bad]] >= 0) ++bad;
      return Failf("illegal base64 data at input byte {}", bad);
    }
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = uint8_t(v >> 16);
    *o++ = uint8_t(v >> 8);
    *o++ = uint8_t(v);
  }
  if (pad) {
    size_t i = n - 4;
    int a = kReverse[in[i]], b = kReverse[in[i + 1]];
    int c = pad == 1 ? kReverse[in[i + 2]] : 0;
    if (a < 0 || b < 0 || c < 0) return Failf("illegal base64 data at input byte {}", i);
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    if (options.canonical && (pad == 2 ? (v & 0xFFFF) : (v & 0xFF)))
      return Failf("illegal base64 data at input byte {}", n - pad - 1);
    *o++ = uint8_t(v >> 16);
    if (pad == 1) *o++ = uint8_t(v >> 8);
  }
  return out;
}

}  // namespace base
