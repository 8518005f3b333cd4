/*
 * Turns a value into escaped compact text and writes it as one line; the hook reply is built as
 * such a value and takes the same path.
 */
#include "trace/adapters/json/writer.h"

#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::json {

std::string EncodeEscaped(const base::Json& value) {
  return base::EscapeHTMLInJSON(Compact(value));
}

base::Status WriteLine(std::ostream& out, const base::Json& value) {
  std::string line = EncodeEscaped(value);
  line.push_back('\n');
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  // Checked after the flush, since a buffered write may fail only when its bytes are pushed out.
  if (!out) return base::Fail("write hook reply: output closed");
  return {};
}

base::Status WriteHookReply(std::ostream& out, std::string_view event,
                            const std::string& system_message, const std::string& context) {
  if (system_message.empty() && context.empty()) return {};
  base::Json reply = base::Json::object();
  if (!system_message.empty()) reply["systemMessage"] = system_message;
  // The event name is written even when there is only a system message.
  base::Json inner = {{"hookEventName", event}};
  if (!context.empty()) inner["additionalContext"] = context;
  reply["hookSpecificOutput"] = std::move(inner);
  return WriteLine(out, reply);
}

}  // namespace qb::trace::adapters::json
