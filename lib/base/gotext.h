// Text forms shared with peers and with the messages the system prints.
//
// The messages of the system follow a handful of conventions that other
// tools and people already rely on: double-quoted text with backslash
// escapes, lists as "[a b]", shortest float text, RFC 3339 times with
// trimmed nanoseconds, "1h2m3s" durations and "1.5K" byte sizes.
//
//   Quote("a\"b")              // "\"a\\\"b\""
//   FormatDuration(std::chrono::milliseconds(1500))   // "1.5s"
//   FormatHumanBytes(1536)     // "1.5K"
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// A-Z mapped to a-z, every other byte kept (header names, schemes, flags).
std::string AsciiLower(std::string_view s);
// Whether two texts are equal once A-Z are mapped to a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Double-quoted text with backslash escapes for non-printable characters and
// invalid UTF-8 bytes (the "%q" of the system's messages).
std::string Quote(std::string_view s);
// A single-quoted character literal of a code point (Go's "%q" of an
// integer): '\x01', 'a'; one that is no character gives the replacement
// character.
std::string QuoteRune(int64_t c);

// At most the first `max` bytes of a text, cut at a character boundary,
// with "..." after a cut: for values from outside that a message repeats,
// so that a huge value is not printed back whole.
inline constexpr size_t kMaxQuotedValue = 200;
std::string CutText(std::string_view s, size_t max = kMaxQuotedValue);
// Quote of the text's first `max` bytes, with "..." after the closing quote
// when it was cut.
std::string QuoteCut(std::string_view s, size_t max = kMaxQuotedValue);

// Reverses Quote (also accepts back-quoted raw text).
Result<std::string> Unquote(std::string_view s);

// "[a b c]": the plain form of a list of texts.
std::string FormatList(std::span<const std::string> items);

// Shortest text that reads back as the same double: "1.5", "1e+06",
// "1.234567e+06", "0.0001", "1e-05" ("%v" of a float).
std::string FormatFloat(double v);

using Nanos = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Nanos>;

// RFC 3339 in UTC with the fractional seconds trimmed of trailing zeros
// (none at all for whole seconds): "2024-03-05T14:07:09.5Z".
std::string FormatRFC3339Nano(TimePoint t);
// RFC 3339 in UTC, whole seconds (the fraction dropped):
// "2024-03-05T14:07:09Z".
std::string FormatRFC3339(TimePoint t);
// The whole seconds from `from` to `to`, cut toward zero, for any two
// times (the two ends of the range are further apart than a nanosecond
// count holds).
int64_t SecondsBetween(TimePoint from, TimePoint to);
Result<TimePoint> ParseRFC3339(std::string_view s);

// The date form of tables: "05 Mar 24 14:07 UTC".
std::string FormatTableDate(TimePoint t);

// "1h2m3.5s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Nanos d);
// Parses "300ms", "-1.5h", "2h45m"; units ns, us, µs, ms, s, m, h.
Result<Nanos> ParseDuration(std::string_view s);

// 0 is "0B"; else the largest 1024-power unit reached (B K M G T P E), one
// decimal with a trailing ".0" removed: 1000 -> "1000B", 1536 -> "1.5K".
std::string FormatHumanBytes(uint64_t n);

// Parses sizes such as "512M", "1.5g", "100MB", "0B" (units of 1024; a unit is
// required: "100" fails).
Result<uint64_t> ParseHumanBytes(std::string_view s);

}  // namespace base
