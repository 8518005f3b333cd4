// The coding-assistant adapter interface: everything that differs between
// assistants (hook configuration, hook payloads and answers, transcripts,
// tools, skills) sits behind `Provider` and the optional interfaces below.
//
//   agent::Provider& p = registry.Get("claude-code");
//   auto in = TRY(p.ReadHookInput(std::cin));
//   if (auto* tagger = dynamic_cast<agent::ShellCommandTagger*>(&p)) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "materials/ai/session.h"
#include "trace/agent/records.h"
#include "trace/pointer/report.h"
#include "trace/skill/roots.h"

namespace qb::trace::state {
class Store;
}

namespace qb::trace::agent {

// One hook call. Fields with a JSON key are decoded from the payload's top
// level by adapters that use those keys; the others are the adapter's.
struct HookInput {
  std::string session_id;       // "session_id"
  std::string hook_event_name;  // "hook_event_name"
  std::string tool_name;        // "tool_name"
  std::string file_path;
  std::vector<std::string> file_paths;
  std::string command;
  std::optional<nlohmann::json> raw_tool_input;
  std::string cwd;              // "cwd"
  std::string transcript_path;  // "transcript_path"
  std::string agent_id;         // "agent_id"
  std::string tool_use_id;      // "tool_use_id"
  std::string agent_version;
  std::string model;
  std::vector<HookEdit> edits;
  std::string skill_dir;
  bool tool_failed = false;
};

// The keyed fields of `payload`'s top level; members of another type than
// text fail.
base::Result<HookInput> DecodeHookInput(std::string_view payload);

struct SessionLocation {
  std::string session_id;
  std::string cwd;
  std::string transcript_path;
};

struct ParseOpts {
  std::string session_dir;
  std::string session_id;
  std::string agent_version;
  std::string model;
  std::string started_at;  // the session's first hook event (RFC 3339), when known
};

struct SessionStartMessage {
  std::string banner;       // for the user
  std::string instruction;  // for the model
  bool Empty() const { return banner.empty() && instruction.empty(); }
};

// How one session used one skill.
struct SkillUse {
  std::string name;
  std::string dir;
  std::string first_used_at;  // RFC 3339 UTC, to the second
  int64_t by_model = 0;
  int64_t by_user = 0;
  int64_t in_subagents = 0;

  // Counts one use; a time that does not parse still counts the use.
  void Record(std::string_view time, bool by_the_model, bool in_subagent);
  void Merge(const SkillUse& other);
  // Keeps the earliest time seen.
  void NoteTime(std::string_view time);
  bool operator==(const SkillUse&) const = default;
};

// By first use (uses without a time last), then by name.
std::vector<SkillUse> SortedSkillUses(const std::map<std::string, SkillUse>& uses);

struct PastedImage {
  std::string data;
  std::string digest;
  std::string media_type;
  int64_t number = 0;
  std::string timestamp;
};

// Raw session entries, for adapters that do not copy the assistant's own
// records. Raw JSON members are written in place as JSON values.
struct RawSessionMessage {
  std::string role;                       // omitted when empty
  std::optional<nlohmann::json> content;  // omitted when empty
  std::string model;                      // omitted when empty
};
struct RawSessionEntry {
  std::string type, role, uuid, timestamp;  // each omitted when empty
  bool is_meta = false;                     // "isMeta", omitted when false
  RawSessionMessage message;                // always
  std::optional<nlohmann::json> source_event;
};
struct RawSessionTextBlock {
  std::string type = "text";
  std::string text;
};
struct RawSessionToolUseBlock {
  std::string type = "tool_use";
  std::string id, name;
  std::optional<nlohmann::json> input;
};
struct RawSessionToolResultBlock {
  std::string type = "tool_result";
  std::string tool_use_id;
  nlohmann::json content;
};

std::string MustRawSessionEntry(const RawSessionEntry& entry);
nlohmann::json RawBlockJSON(const RawSessionTextBlock& b);
nlohmann::json RawBlockJSON(const RawSessionToolUseBlock& b);
nlohmann::json RawBlockJSON(const RawSessionToolResultBlock& b);

// "agent cannot show messages to the user": AnnounceToUser of an adapter
// that cannot; the caller then keeps the links for a later call.
const base::Error& ErrAgentCannotShowMessages();

class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Status AnnouncePromptSubmit(const std::string& text) = 0;
  virtual base::Status AnnounceSessionStart(const SessionStartMessage& msg) = 0;
  virtual base::Status AnnounceToUser(const std::string& text) = 0;
  virtual base::Status CaptureFileSnapshot(state::Store& store, const HookInput& in) = 0;
  virtual void CleanupAfterEdit(state::Store& store, const HookInput& in) = 0;
  virtual base::Status CopySessionData(state::Store& store, const SessionLocation& loc) = 0;
  virtual base::Result<bool> HooksInstalled(const std::filesystem::path& root) = 0;
  virtual base::Status InstallHooks(const std::filesystem::path& root) = 0;
  virtual base::Status InstallHooksForTraceRun(const std::filesystem::path& dir) = 0;
  virtual bool IsCommandTool(const std::string& tool) = 0;
  virtual bool IsFileWritingTool(const std::string& tool) = 0;
  virtual std::string Name() = 0;
  virtual base::Result<materials::ai::session::Evidence> ParseSession(const ParseOpts& opts) = 0;
  virtual base::Result<HookInput> ReadHookInput(std::istream& in) = 0;
  // None counts as an empty file: every line after is the assistant's.
  virtual std::optional<std::string> ResolveBeforeContent(state::Store& store, const HookInput& in,
                                                          const std::string& after) = 0;
  virtual std::filesystem::path SettingsFile(const std::filesystem::path& dir) = 0;
  virtual bool SupportsPromptReminder() = 0;
  virtual bool SupportsSessionStartBanner() = 0;
  virtual bool SupportsSessionStartInstruction() = 0;
  virtual base::Status UninstallHooks(const std::filesystem::path& root) = 0;
};

// Optional interfaces; callers test an adapter for each and skip the step
// without one.
class SkillTracker {
 public:
  virtual ~SkillTracker() = default;
  virtual std::vector<std::string> NewSkillLoads(state::Store& store, const HookInput& in) = 0;
  struct SessionSkillsResult {
    std::vector<SkillUse> uses;
    std::vector<std::string> warnings;
  };
  virtual base::Result<SessionSkillsResult> SessionSkills(const ParseOpts& opts) = 0;
  virtual skill::Roots SkillRoots(const std::filesystem::path& root) = 0;
};

// Raw session streams: stream name → its records, the evidence's own raw
// session (a rewrite replaces the records it changes and leaves every
// other value as it is).
using RawStreams = decltype(materials::ai::session::Data::raw_session);

class SpecCopyReplacer {
 public:
  virtual ~SpecCopyReplacer() = default;
  virtual pointer::Report ReplaceSpecCopies(RawStreams& streams,
                                            const pointer::Sources& sources) = 0;
};

class PastedImageFinder {
 public:
  virtual ~PastedImageFinder() = default;
  virtual std::vector<PastedImage> PastedImages(const RawStreams& streams) = 0;
};

class ShellCommandTagger {
 public:
  virtual ~ShellCommandTagger() = default;
  virtual base::Status TagShellCommand(const HookInput& in, const std::string& key) = 0;
};

class SessionStartInstructionDeduplicator {
 public:
  virtual ~SessionStartInstructionDeduplicator() = default;
  virtual bool DeduplicatesSessionStartInstruction() = 0;
};

// The hook command as written into an assistant's configuration: a machine
// without quillbeam on its search path runs it as a no-op (exit 0), or, with
// an output, prints that output first for assistants that need an answer.
// Only absolute entries of PATH are searched (hooks::kAbsolutePathOnly).
std::string GuardHookCommand(std::string_view command);
std::string GuardHookCommandWithOutput(std::string_view command, std::string_view output);
// The command inside GuardHookCommand's text, as this build or an earlier
// one wrote it; any other text as it is.
std::string_view UnwrapGuardedCommand(std::string_view text);

}  // namespace qb::trace::agent
