#include "trace/adapters/json/hook_payload.h"

#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::json {

base::Result<HookPayload> DecodeHookPayload(std::string_view payload,
                                            std::span<const HookField> extra) {
  static constexpr HookField kShared[] = {{"session_id", &agent::HookInput::session_id},
                                          {"hook_event_name", &agent::HookInput::hook_event_name},
                                          {"tool_name", &agent::HookInput::tool_name},
                                          {"cwd", &agent::HookInput::cwd},
                                          {"transcript_path", &agent::HookInput::transcript_path},
                                          {"agent_id", &agent::HookInput::agent_id},
                                          {"tool_use_id", &agent::HookInput::tool_use_id}};
  HookPayload out;
  out.json = TRY_WRAP("decode hook input", Parse(payload));
  if (!out.json.is_object()) return base::Fail("decode hook input: not a JSON object");
  for (auto fields : {std::span<const HookField>(kShared), extra}) {
    for (const auto& f : fields)
      out.input.*f.member = TRY_WRAP("decode hook input", Text(out.json, f.key));
  }
  return out;
}

}  // namespace qb::trace::adapters::json
