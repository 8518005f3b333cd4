// Copilot's event-log lines as the parser, the skill scan and the rewriting
// read them: the event envelope and the members of its data that matter.
//
//   auto ev = copilot::DecodeEvent(line);   // nullopt: not an event
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "materials/ai/raw_message.h"

namespace qb::trace::adapters::copilot {

struct LogEvent {
  std::string type, id, timestamp, agent_id;
  base::Json value;                  // the whole line
  const base::Json* data = nullptr;  // inside `value`; null when absent
};

// Null when the line is no JSON object with text members or has no type.
std::optional<LogEvent> DecodeEvent(std::string_view line);

struct CopilotUsage {
  std::string model, api_call_id;
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

struct ToolRequest {
  std::string tool_call_id, name;
  const base::Json* arguments = nullptr;
};

struct EventData {
  std::string session_id, copilot_version, selected_model, new_model, model, content,
      reasoning_text, tool_call_id, current_model;
  int64_t output_tokens = 0;
  std::vector<ToolRequest> tool_requests;
  bool has_result = false;
  std::string result_content;
  const base::Json* result_replaced = nullptr;
  std::vector<const base::Json*> attachment_replaced;  // one per attachment
  std::optional<CopilotUsage> usage;
  std::map<std::string, CopilotUsage> model_metrics;
};

// Any member of the wrong type fails. Pointers point into `data`.
base::Result<EventData> DecodeEventData(const base::Json& data);

// The event as a raw session entry: messages and tool results in the shared
// entry shape with the line beside them, any other event the line itself.
base::Json RawEntry(const LogEvent& ev, int64_t line, const EventData& d);
// Whether RawEntry makes an entry of its own for events of the type.
bool EntryType(std::string_view type);
// RawEntry of an event of an EntryType as a raw message, with `line_text`,
// the encoder's text of the event's line, spliced in as its "source_event".
materials::ai::session::RawMessage RawEntryMessage(const LogEvent& ev, int64_t line,
                                                   const EventData& d, std::string_view line_text);

// Whether the event's data is decoded at all (others are kept raw).
bool DecodedType(std::string_view type);

}  // namespace qb::trace::adapters::copilot
