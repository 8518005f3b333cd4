// The hook payload of the assistants whose hooks write the same members
// (Claude Code and Codex): the payload's object and its shared keyed text
// members (session_id, hook_event_name, tool_name, cwd, transcript_path,
// agent_id, tool_use_id), read leniently; an adapter reads what is its own
// from the object and may ask for more keyed members.
//
//   auto p = TRY(json::DecodeHookPayload(bytes, kModelField));
//   const base::Json* ti = json::Member(p.json, "tool_input");
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::json {

struct HookField {
  const char* key;
  std::string agent::HookInput::*member;
};

struct HookPayload {
  base::Json json;
  agent::HookInput input;
};

// Fails "decode hook input: …" on a payload that is not a JSON object or a
// member of another type than text.
base::Result<HookPayload> DecodeHookPayload(std::string_view payload,
                                            std::span<const HookField> extra = {});

}  // namespace qb::trace::adapters::json
