#include "materials/readers/report_text.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace qb::materials {

namespace {

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (r < 0x100) return false;
  auto cat = utf8proc_category(r);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t begin = 0;
  while (begin < s.size()) {
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(p + begin, utf8proc_ssize_t(s.size() - begin), &r);
    if (n <= 0 || !IsSpaceRune(r)) break;
    begin += size_t(n);
  }
  size_t end = s.size();
  while (end > begin) {
    // Back to the first byte of the last character.
    size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80 && end - start < 4) --start;
    utf8proc_int32_t r;
    utf8proc_ssize_t n = utf8proc_iterate(p + start, utf8proc_ssize_t(end - start), &r);
    if (n <= 0 || size_t(n) != end - start || !IsSpaceRune(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool ValidUTF8(std::string_view s) { return base::IsValidUtf8(s); }

}  // namespace qb::materials
