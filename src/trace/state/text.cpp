#include "trace/state/text.h"

namespace qb::trace::state {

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
