#include "wasm/reader.h"

namespace wasm {

base::Result<uint64_t> Reader::Unsigned(int bits) {
  uint64_t result = 0;
  int shift = 0;
  const int max_bytes = (bits + 6) / 7;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ >= end_) return base::Fail("unexpected end");
    uint8_t b = data_[pos_++];
    if (i == max_bytes - 1) {
      // The last byte may only hold the bits that remain.
      int used = bits - shift;
      if (b & 0x80) return base::Fail("integer representation too long");
      if (used < 7 && (b >> used) != 0) return base::Fail("integer too large");
    }
    result |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return result;
    shift += 7;
  }
  return base::Fail("integer representation too long");
}

base::Result<int64_t> Reader::Signed(int bits) {
  int64_t result = 0;
  int shift = 0;
  const int max_bytes = (bits + 6) / 7;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ >= end_) return base::Fail("unexpected end");
    uint8_t b = data_[pos_++];
    if (i == max_bytes - 1) {
      if (b & 0x80) return base::Fail("integer representation too long");
      // Bits beyond the value's width must repeat its sign bit.
      int used = bits - shift;  // 1..7
      if (used < 7) {
        uint8_t top = (b & 0x7F) >> (used - 1);
        uint8_t all = 0x7F >> (used - 1);
        if (top != 0 && top != all) return base::Fail("integer too large");
      }
    }
    result |= static_cast<int64_t>(b & 0x7F) << shift;
    shift += 7;
    if (!(b & 0x80)) {
      if (shift < 64 && (b & 0x40))
        result = static_cast<int64_t>(static_cast<uint64_t>(result) | (~uint64_t{0} << shift));
      return result;
    }
  }
  return base::Fail("integer representation too long");
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned c = p[i];
    int n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

base::Result<std::string> Reader::Name() {
  auto len = U32();
  if (!len) return base::Fail(len.error());
  if (*len > remaining()) return base::Fail("unexpected end");
  std::string s(reinterpret_cast<const char*>(data_ + pos_), *len);
  pos_ += *len;
  if (!ValidUtf8(s)) return base::Fail("malformed UTF-8 encoding");
  return s;
}

}  // namespace wasm
