// The JSON that the adapters write for an assistant: fixed records with
// their members in declared order (base::Json keeps insertion order), one
// compact line, "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
//
//   TRY(json::WriteLine(out, {{"systemMessage", m}}));
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qb::trace::adapters::json {

// Compact text with "<", ">" and "&" escaped; no newline.
std::string EncodeEscaped(const base::Json& value);

// The value as one escaped line and a newline, flushed; a failed write is
// the error.
base::Status WriteLine(std::ostream& out, const base::Json& value);

}  // namespace qb::trace::adapters::json
