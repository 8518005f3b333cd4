#include "trace/state/text.h"

namespace qb::trace::state {

char32_t DecodeRune(std::string_view s, size_t& len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  len = 1;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  if (c0 >= 0xc2 && c0 <= 0xdf && cont(1)) {
    len = 2;
    return char32_t(c0 & 0x1f) << 6 | (b(1) & 0x3f);
  }
  if (c0 >= 0xe0 && c0 <= 0xef && cont(1) && cont(2)) {
    char32_t r = char32_t(c0 & 0x0f) << 12 | char32_t(b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return 0xfffd;
    len = 3;
    return r;
  }
  if (c0 >= 0xf0 && c0 <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3f) << 12 |
                 char32_t(b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    if (r < 0x10000 || r > 0x10ffff) return 0xfffd;
    len = 4;
    return r;
  }
  return 0xfffd;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    char32_t r = DecodeRune(s, len);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    size_t len;
    char32_t r = DecodeRune(s.substr(start), len);
    if (start + len != s.size()) {
      // Not a whole sequence: the last byte stands alone and is no space.
      break;
    }
    if (!IsUnicodeSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace qb::trace::state
