#include "platformcmd/cell.h"

#include <fmt/format.h>

namespace qb::platformcmd {

namespace {

// Length of the UTF-8 sequence at s[i] when it is well formed (shortest
// form, no surrogates, at most U+10FFFF), else 0.
size_t SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
  if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
  if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
  if (n == 4 && c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

}  // namespace

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1) {
      if (c == '\n') {
        // Kept: the table lays a cell out over several lines at its breaks.
        out += '\n';
      } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        // A Windows line end is a line break too.
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls, which terminals obey as escapes too.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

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
