// Rewriting a Codex session's raw records once the push has stored the
// spec files and pasted images they repeat: each copy becomes a pointer
// record naming the stored material. The pieces that Codex's skill
// detection and other adapters' rewriters share are declared here too.
//
//   pointer::Report r = codex::ReplaceSpecCopies(streams, sources);
//   for (const std::string& text : codex::OutputTexts(raw_output)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trace/adapters/json/raw.h"
#include "trace/agent/provider.h"
#include "trace/pointer/report.h"

namespace qb::trace::adapters::codex {

// What Codex writes: keys in byte order, compact, "<>&" escaped.
inline constexpr json::WriteOptions kWrite{.escape_html = true};

// A rollout record, read from a raw record: the record itself, or the
// rollout line a transcript entry keeps under "source_event".
struct NativeRecord {
  std::string timestamp, type;
  std::string payload;  // raw JSON object
  // The payload's fields as a fixed record (names matched case-folded).
  std::string payload_type, role, name, call_id;
};
// nullopt unless the record has a non-empty type and an object payload
// whose fields have their JSON types.
std::optional<NativeRecord> ReadNative(std::string_view record);

// The record with the native payload replaced by `working`; a transcript
// entry gets a rebuilt "message" too. The record itself when it cannot be
// rebuilt.
std::string UpdateNative(const std::string& record, const json::RawObject& working);

// The texts a successful tool output shows (nothing for a failed one).
std::vector<std::string> OutputTexts(std::string_view output);
// Whether a tool output reports a failure.
bool FailedOutput(std::string_view output);

pointer::Report ReplaceSpecCopies(agent::RawStreams& streams, const pointer::Sources& sources);
std::vector<agent::PastedImage> PastedImages(const agent::RawStreams& streams);

}  // namespace qb::trace::adapters::codex
