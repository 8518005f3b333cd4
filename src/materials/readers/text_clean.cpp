#include "materials/readers/text_clean.h"

#include <utf8proc.h>

namespace qb::materials {

std::string CleanUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    utf8proc_int32_t r = -1;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (n <= 0) {
      out += replacement;
      ++i;
      continue;
    }
    out.append(s.data() + i, static_cast<size_t>(n));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace qb::materials
