// What the platform tables make of a value before it goes into a cell:
// backend texts with their control characters escaped, cut at a byte
// width on a character boundary, "-" for what is missing, Yes/No, and
// the table date form.
//
//   t.AppendRow({Cell(p.name), Truncate(Cell(p.description), 40), OrDash(Cell(v))});
//   // "a\x1b[31mb" -> "a\x1b[31mb" shown as text, never as a terminal command
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/gotext.h"
#include "base/utf8.h"

namespace qb::platformcmd {

// A backend text made safe to print (base::EscapeControl): line breaks
// stay, so a table shows a multi-line text on several lines; the other
// control characters are escaped, bytes that are not UTF-8 become U+FFFD.
using base::EscapeControl;

// The same as Cell: what every backend text in a table goes through.
inline std::string Cell(std::string_view text) { return EscapeControl(text); }

// A text longer than `width` bytes becomes its first width-3 bytes, cut
// back to a character boundary, and "..."; one of `width` bytes or fewer
// stays whole.
std::string Truncate(std::string_view text, size_t width);

// "-" for an empty text.
std::string OrDash(std::string_view text);

std::string YesNo(bool v);

// A digest for a list: "sha256:" and the first 12 digits of a longer value,
// then "..."; a digest without an algorithm is never shortened.
std::string ShortDigest(std::string_view digest);

// "14 Dec 26 19:07 UTC": the table date form, always in UTC.
std::string DateText(base::TimePoint t);
// The date form, or `missing` when absent.
std::string DateText(const std::optional<base::TimePoint>& t, std::string_view missing);

}  // namespace qb::platformcmd
