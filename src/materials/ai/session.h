// The AI coding-session evidence document (schema 0.1): the records the
// trace adapters fill, the normalisation of spec kinds, roles and modes,
// and the removal of secrets from a whole session before it leaves the
// machine.
//
//   ai::session::Data d; d.schema_version = "v1"; d.agent.name = "claude-code"; ...
//   std::string doc = ai::session::EncodeEvidence(ai::session::NewEvidence(d));
//   auto out = TRY(ai::session::Redact(ctx, doc));   // out.document, out.report
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/interned_text.h"
#include "base/json.h"
#include "materials/ai/raw_message.h"
#include "materials/ai/typed.h"
#include "materials/redaction/redactor.h"

namespace qb::materials::ai::session {

inline constexpr std::string_view kEvidenceID = "QUILLBEAM_AI_CODING_SESSION";
// "https://schemas.<product domain>/aicodingsession/0.1/ai-coding-session.schema.json".
const std::string& SchemaID();
// The version of the embedded secret-detection rule set, as annotated.
inline constexpr std::string_view kRedactionRulesetVersion = "5";

struct Agent {
  std::string name;
  std::string version;
};

struct Session {
  std::string id;
  std::string slug;
  std::string mode;  // "coding" when empty, "generic" for one wrapped run
  std::string started_at;
  std::string ended_at;
  int64_t duration_seconds = 0;
};

struct SpecMetadata {
  std::string source;
  std::string package_digest;
  int64_t invocation_count = 0;
  int64_t by_model = 0;
  int64_t by_user = 0;
  int64_t in_subagents = 0;
};

struct SpecEntry {
  std::string kind;
  std::string role;
  std::string title;
  std::string description;
  std::string uri;
  std::string digest;  // "sha256:<hex>" of the material holding the text
  std::string captured_at;
  std::optional<SpecMetadata> metadata;
};

struct GitContext {
  std::string repository;
  std::string branch;
  std::string work_dir;
  std::string commit_start;
  std::string commit_end;
  std::vector<std::string> commits;
  int64_t commit_count = 0;
};

// A big blame's ranges are tens of thousands, each "ai" or "human": the
// attribution is interned, which keeps a range at three words.
struct LineRange {
  int64_t start = 0;
  int64_t end = 0;
  base::InternedText attribution;
};

struct FileChange {
  std::string path;
  std::string status;
  int64_t lines_added = 0;
  int64_t lines_removed = 0;
  std::string attribution;
  std::vector<LineRange> line_ranges;
  std::vector<std::string> session_ids;
  int64_t ai_lines_added = 0;
  int64_t ai_lines_removed = 0;
  int64_t human_lines_added = 0;
  int64_t human_lines_removed = 0;
};

struct CodeChanges {
  int64_t files_modified = 0;
  int64_t files_created = 0;
  int64_t files_deleted = 0;
  int64_t lines_added = 0;
  int64_t lines_removed = 0;
  int64_t ai_lines_added = 0;
  int64_t ai_lines_removed = 0;
  int64_t human_lines_added = 0;
  int64_t human_lines_removed = 0;
  int64_t ai_generated_lines_added = 0;
  int64_t ai_generated_lines_removed = 0;
  std::vector<FileChange> files;
};

struct Model {
  std::string primary;
  std::string provider;
  std::vector<std::string> models_used;
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  double estimated_cost_usd = 0;
};

struct ToolSummary {
  std::string tool_name;
  int64_t invocation_count = 0;
};

struct ToolsUsed {
  std::vector<ToolSummary> summary;
  int64_t total_invocations = 0;
};

struct Conversation {
  int64_t total_messages = 0;
  int64_t user_messages = 0;
  int64_t assistant_messages = 0;
};

struct SubagentTokens {
  int64_t input = 0;
  int64_t output = 0;
};

struct Subagent {
  std::string id;
  std::string type;
  std::string description;
  SubagentTokens tokens;
};

struct Data {
  std::string schema_version;
  Agent agent;
  Session session;
  std::vector<SpecEntry> spec;
  std::optional<GitContext> git_context;
  std::optional<CodeChanges> code_changes;
  std::optional<Model> model;
  std::optional<Usage> usage;
  std::optional<ToolsUsed> tools_used;
  std::optional<Conversation> conversation;
  std::vector<Subagent> subagents;
  // Thread name to the raw messages, as the assistant wrote them.
  std::map<std::string, std::vector<RawMessage>> raw_session;
  std::vector<std::string> warnings;
};

struct Evidence {
  std::string id;
  std::string schema;
  Data data;
};

Evidence NewEvidence(Data data);
// The payload with its keys in the document's order, empty ones left out.
base::Json DataJSON(const Data& data);
// JSON of the envelope: compact, or with `indent` spaces per level as
// base::Json lays it out. The raw messages are written as the texts they
// hold.
std::string EncodeEvidence(const Evidence& evidence, int indent = 0);
// The same text handed to `write` in parts of about a megabyte, cut between
// tokens, so a long session is never one string; stops at the first
// failure of `write` and returns it.
base::Status WriteEvidence(const Evidence& evidence, int indent,
                           const std::function<base::Status(std::string_view)>& write);

// The JSON types of the payload, for the typed decoding of a session.
const Shape& DataShape();

// "ticket", "document" or "image" when the trimmed, lower-cased kind is one
// of them; "text" for anything else.
std::string ResolveSpecKind(std::string_view kind);
// The trimmed, lower-cased role when it is "plan", "spec", "task" or
// "reference"; "" otherwise.
std::string ResolveSpecRole(std::string_view role);
// The mode, or "coding" when empty.
std::string ResolveMode(std::string_view mode);

// Whether the string value at `path` may be rewritten: the 28 structural
// paths of a session (ids, kinds, digests, times, git names, file paths,
// model and tool names) may not.
bool Eligible(std::string_view path);
// Blobs of the raw conversation that are never scanned: image data, base64
// data parts and long base64 API call ids.
bool IsOpaque(std::string_view path, const base::JsonObject& object, std::string_view key);

// Removes secrets from a session document with the shared scanner, keeping
// structural values, opaque blobs and lines with an allow marker. A
// redacted document is validated again against schema 0.1 ("redacting
// secrets produced an invalid AI coding session: ..."). The report's
// `unlocated` lists what this pass could not replace; see PlaceUnlocated.
// A document with nothing to replace comes back as the very bytes given
// (moved, not copied: a long session is hundreds of megabytes).
base::Result<redaction::Redaction> Redact(const base::Context& ctx, std::string document);

// A secret that the redaction could not place in a string value (in a key,
// across a key and its value, or in a structural value) is removed all the
// same: the value, or the key (made unique with a "-N" suffix), becomes the
// placeholder of its rule and is counted in `report`, and `unlocated` is
// cleared. Fails with "%d detected secrets could not be redacted (rules:
// [...]): the AI coding session was not stored" when a secret is still
// found afterwards; the result passes schema 0.1 or fails as Redact.
struct Placement {
  redaction::Redaction redaction;
  int64_t placed = 0;              // values and keys replaced here
  std::vector<std::string> rules;  // their rules, sorted
};
base::Result<Placement> PlaceUnlocated(const base::Context& ctx, redaction::Redaction redacted);

// Schema 0.1 check of a redacted session document ("redacting secrets
// produced an invalid AI coding session: ...").
base::Status ValidateRedacted(std::string_view document);

// Redacts a spec text with the shared scanner, allow markers on.
base::Result<redaction::Redaction> RedactSpecText(const base::Context& ctx, std::string_view text);

}  // namespace qb::materials::ai::session
