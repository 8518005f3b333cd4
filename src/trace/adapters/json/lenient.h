// Lenient reading of the JSON that coding assistants write (hook payloads,
// transcripts): unknown keys are ignored, keys of fixed records match
// without regard to ASCII letter case (an exact key wins over a folded one,
// the last of repeated keys wins), and null reads as the empty value. Parse
// errors carry byte offsets only: payloads and transcripts hold secrets, so
// no input bytes ever reach an error text.
//
//   base::Json j = TRY(json::Parse(line));
//   std::string id = TRY(json::Text(j, "session_id"));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qb::trace::adapters::json {

// One JSON value; invalid UTF-8 inside strings is read as U+FFFD (as the
// assistants' own readers do) instead of failing the value. Nesting deeper
// than base::kMaxJSONDepth fails.
base::Result<base::Json> Parse(std::string_view text);
// Parse, but a top-level object keeps only its members whose names are
// among `keys` under ASCII case folding (in their order, a repeated one
// with its last value): what json::Member finds of those names is the
// same, and the rest costs no nodes. Any other value is read whole.
base::Result<base::Json> ParseMembers(std::string_view text,
                                      std::span<const std::string_view> keys);

// The member of `obj` for `key`: the exact key, else the last member whose
// key equals it under ASCII case folding; nullptr when `obj` is no object or
// has neither.
const base::Json* Member(const base::Json& obj, std::string_view key);
// Whether two keys are equal under ASCII case folding.
bool FoldEqual(std::string_view a, std::string_view b);

// Typed members: absent or null give the empty value, another JSON type
// fails with "<key>: want <type>".
base::Result<std::string> Text(const base::Json& obj, std::string_view key);
base::Result<int64_t> Int(const base::Json& obj, std::string_view key);
// nullptr when absent or null.
base::Result<const base::Json*> Object(const base::Json& obj, std::string_view key);
base::Result<const base::Json*> Array(const base::Json& obj, std::string_view key);

// Compact JSON text of a value as the adapters write it into records.
// Invalid UTF-8 cannot occur in parsed values; it is replaced, not thrown.
std::string Compact(const base::Json& value);

// Whether the text is empty or only JSON white space.
bool Blank(std::string_view text);
std::string_view TrimSpace(std::string_view text);

}  // namespace qb::trace::adapters::json
