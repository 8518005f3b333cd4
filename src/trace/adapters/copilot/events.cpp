#include "trace/adapters/copilot/events.h"

#include <set>

#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::copilot {

namespace {

base::Result<CopilotUsage> DecodeUsage(const base::Json& u) {
  CopilotUsage out;
  if (u.is_null()) return out;
  if (!u.is_object()) return base::Fail("usage: want an object");
  out.model = TRY(json::Text(u, "model"));
  out.input = TRY(json::Int(u, "inputTokens"));
  out.output = TRY(json::Int(u, "outputTokens"));
  out.cache_read = TRY(json::Int(u, "cacheReadTokens"));
  out.cache_write = TRY(json::Int(u, "cacheWriteTokens"));
  out.api_call_id = TRY(json::Text(u, "apiCallId"));
  return out;
}

const base::Json* NonNull(const base::Json* v) { return v && !v->is_null() ? v : nullptr; }

}  // namespace

std::optional<LogEvent> DecodeEvent(std::string_view line) {
  auto j = json::Parse(line);
  if (!j || !j->is_object()) return std::nullopt;
  LogEvent ev;
  for (auto [key, into] : {std::pair{"type", &ev.type},
                           {"id", &ev.id},
                           {"timestamp", &ev.timestamp},
                           {"agentId", &ev.agent_id}}) {
    auto t = json::Text(*j, key);
    if (!t) return std::nullopt;
    *into = std::move(*t);
  }
  if (ev.type.empty()) return std::nullopt;
  ev.value = std::move(*j);
  ev.data = NonNull(json::Member(ev.value, "data"));
  return ev;
}

bool DecodedType(std::string_view type) {
  static const std::set<std::string, std::less<>> kTypes = {
      "session.start",           "session.model_change", "user.message",    "assistant.message",
      "tool.execution_complete", "session.usage_record", "session.shutdown"};
  return kTypes.contains(type);
}

base::Result<EventData> DecodeEventData(const base::Json& data) {
  EventData d;
  if (data.is_null()) return d;
  if (!data.is_object()) return base::Fail("data: want an object");
  for (auto [key, into] : {std::pair{"sessionId", &d.session_id},
                           {"copilotVersion", &d.copilot_version},
                           {"selectedModel", &d.selected_model},
                           {"newModel", &d.new_model},
                           {"model", &d.model},
                           {"content", &d.content},
                           {"reasoningText", &d.reasoning_text},
                           {"toolCallId", &d.tool_call_id},
                           {"currentModel", &d.current_model}}) {
    *into = TRY(json::Text(data, key));
  }
  d.output_tokens = TRY(json::Int(data, "outputTokens"));
  if (const base::Json* reqs = TRY(json::Array(data, "toolRequests"))) {
    for (const base::Json& r : *reqs) {
      if (r.is_null()) {
        d.tool_requests.push_back({});
        continue;
      }
      if (!r.is_object()) return base::Fail("toolRequests: want objects");
      d.tool_requests.push_back({TRY(json::Text(r, "toolCallId")), TRY(json::Text(r, "name")),
                                 NonNull(json::Member(r, "arguments"))});
    }
  }
  if (const base::Json* result = TRY(json::Object(data, "result"))) {
    d.has_result = true;
    d.result_content = TRY(json::Text(*result, "content"));
    d.result_replaced = NonNull(json::Member(*result, "quillbeam.replaced"));
  }
  if (const base::Json* atts = TRY(json::Array(data, "attachments"))) {
    for (const base::Json& a : *atts) {
      if (a.is_null()) {
        d.attachment_replaced.push_back(nullptr);
        continue;
      }
      if (!a.is_object()) return base::Fail("attachments: want objects");
      d.attachment_replaced.push_back(NonNull(json::Member(a, "quillbeam.replaced")));
    }
  }
  if (const base::Json* u = NonNull(json::Member(data, "usage"))) d.usage = TRY(DecodeUsage(*u));
  if (const base::Json* mm = TRY(json::Object(data, "modelMetrics"))) {
    for (const auto& [name, m] : mm->items()) {
      if (m.is_null()) {
        d.model_metrics[name] = {};
        continue;
      }
      if (!m.is_object()) return base::Fail("modelMetrics: want objects");
      const base::Json* u = json::Member(m, "usage");
      d.model_metrics[name] = u ? TRY(DecodeUsage(*u)) : CopilotUsage{};
    }
  }
  return d;
}

}  // namespace qb::trace::adapters::copilot
