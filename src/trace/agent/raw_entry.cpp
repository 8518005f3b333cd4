#include "trace/agent/provider.h"

namespace qb::trace::agent {

namespace {

bool EmptyRaw(const std::optional<nlohmann::json>& j) { return !j || j->is_null(); }

}  // namespace

std::string MustRawSessionEntry(const RawSessionEntry& e) {
  // Keys in the order the records declare them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!e.type.empty()) j["type"] = e.type;
  if (!e.role.empty()) j["role"] = e.role;
  if (!e.uuid.empty()) j["uuid"] = e.uuid;
  if (!e.timestamp.empty()) j["timestamp"] = e.timestamp;
  if (e.is_meta) j["isMeta"] = true;
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  if (!e.message.role.empty()) m["role"] = e.message.role;
  if (!EmptyRaw(e.message.content)) m["content"] = *e.message.content;
  if (!e.message.model.empty()) m["model"] = e.message.model;
  j["message"] = std::move(m);
  if (!EmptyRaw(e.source_event)) j["source_event"] = *e.source_event;
  // Invalid UTF-8 from a transcript is replaced rather than failing: the
  // entry is evidence, not a copy.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json RawBlockJSON(const RawSessionTextBlock& b) {
  return nlohmann::json{{"type", b.type}, {"text", b.text}};
}

nlohmann::json RawBlockJSON(const RawSessionToolUseBlock& b) {
  nlohmann::json j = {{"type", b.type}};
  if (!b.id.empty()) j["id"] = b.id;
  if (!b.name.empty()) j["name"] = b.name;
  if (!EmptyRaw(b.input)) j["input"] = *b.input;
  return j;
}

nlohmann::json RawBlockJSON(const RawSessionToolResultBlock& b) {
  return nlohmann::json{{"type", b.type}, {"tool_use_id", b.tool_use_id}, {"content", b.content}};
}

base::Result<HookInput> DecodeHookInput(std::string_view payload) {
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("decode hook input: not a JSON object");
  HookInput in;
  struct Field {
    const char* key;
    std::string HookInput::*member;
  } kFields[] = {{"session_id", &HookInput::session_id},
                 {"hook_event_name", &HookInput::hook_event_name},
                 {"tool_name", &HookInput::tool_name},
                 {"cwd", &HookInput::cwd},
                 {"transcript_path", &HookInput::transcript_path},
                 {"agent_id", &HookInput::agent_id},
                 {"tool_use_id", &HookInput::tool_use_id}};
  for (const auto& f : kFields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Failf("decode hook input: {} is not a string", f.key);
    in.*f.member = it->get<std::string>();
  }
  return in;
}

}  // namespace qb::trace::agent
