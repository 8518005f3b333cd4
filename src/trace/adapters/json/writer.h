// The JSON that the adapters write for an assistant: fixed records with
// their members in declared order (base::Json keeps insertion order), one
// compact line, "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
//
//   TRY(json::WriteLine(out, {{"systemMessage", m}}));
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qb::trace::adapters::json {

// Compact text with "<", ">" and "&" escaped; no newline.
std::string EncodeEscaped(const base::Json& value);

// The value as one escaped line and a newline, flushed; a failed write is
// the error.
base::Status WriteLine(std::ostream& out, const base::Json& value);

// The reply of the assistants whose hooks answer alike: a message shown to
// the user and context handed to the model for the hook `event`, written as
// {"systemMessage": …, "hookSpecificOutput": {"hookEventName": …,
// "additionalContext": …}} with the empty parts left out; nothing at all
// when both are empty.
base::Status WriteHookReply(std::ostream& out, std::string_view event,
                            const std::string& system_message, const std::string& context);

// What the PostToolUse context asks the model to pass on.
inline constexpr std::string_view kTellUserPrefix =
    "Tell the user the following, including any link verbatim: ";

}  // namespace qb::trace::adapters::json
