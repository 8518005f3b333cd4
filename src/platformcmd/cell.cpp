#include "platformcmd/cell.h"

#include <fmt/format.h>

namespace qb::platformcmd {

std::string Truncate(std::string_view text, size_t width) {
  if (text.size() <= width) return std::string(text);
  size_t keep = width >= 3 ? width - 3 : 0;
  // Back to the start of the character the cut would split.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + "...";
}

std::string OrDash(std::string_view text) { return text.empty() ? "-" : std::string(text); }

std::string ShortDigest(std::string_view digest) {
  size_t colon = digest.find(':');
  if (colon == std::string_view::npos || digest.size() - colon - 1 <= 12)
    return std::string(digest);
  return std::string(digest.substr(0, colon + 13)) + "...";
}

std::string YesNo(bool v) { return v ? "Yes" : "No"; }

std::string DateText(base::TimePoint t) { return base::FormatTableDate(t); }

std::string DateText(const std::optional<base::TimePoint>& t, std::string_view missing) {
  return t ? DateText(*t) : std::string(missing);
}

}  // namespace qb::platformcmd
