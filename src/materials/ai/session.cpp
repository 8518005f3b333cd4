#include "materials/ai/session.h"

#include <fmt/core.h>

#include <array>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include "base/gotext.h"
#include "frame/build_info.h"
#include "jsonschema/instance.h"
#include "materials/redaction/scanner.h"
#include "materials/schemavalidators/schemavalidators.h"

namespace qb::materials::ai::session {

using base::Json;

const std::string& SchemaID() {
  static const std::string id =
      fmt::format("https://schemas.{}/aicodingsession/0.1/ai-coding-session.schema.json",
                  frame::kProductDomain);
  return id;
}

Evidence NewEvidence(Data data) {
  return Evidence{std::string(kEvidenceID), SchemaID(), std::move(data)};
}

namespace {

void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutTexts(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

Json SpecJSON(const SpecEntry& s) {
  Json j = Json::object();
  j["kind"] = s.kind;
  PutText(j, "role", s.role);
  PutText(j, "title", s.title);
  PutText(j, "description", s.description);
  PutText(j, "uri", s.uri);
  j["digest"] = s.digest;
  j["captured_at"] = s.captured_at;
  if (s.metadata) {
    Json m = Json::object();
    PutText(m, "source", s.metadata->source);
    PutText(m, "package_digest", s.metadata->package_digest);
    m["invocation_count"] = s.metadata->invocation_count;
    m["by_model"] = s.metadata->by_model;
    m["by_user"] = s.metadata->by_user;
    m["in_subagents"] = s.metadata->in_subagents;
    j["metadata"] = std::move(m);
  }
  return j;
}

Json GitJSON(const GitContext& g) {
  Json j = Json::object();
  PutText(j, "repository", g.repository);
  PutText(j, "branch", g.branch);
  PutText(j, "work_dir", g.work_dir);
  PutText(j, "commit_start", g.commit_start);
  PutText(j, "commit_end", g.commit_end);
  PutTexts(j, "commits", g.commits);
  PutInt(j, "commit_count", g.commit_count);
  return j;
}

Json FileJSON(const FileChange& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["status"] = f.status;
  PutInt(j, "lines_added", f.lines_added);
  PutInt(j, "lines_removed", f.lines_removed);
  PutText(j, "attribution", f.attribution);
  if (!f.line_ranges.empty()) {
    Json ranges = Json::array();
    for (const LineRange& r : f.line_ranges) {
      Json lr = Json::object();
      lr["start"] = r.start;
      lr["end"] = r.end;
      PutText(lr, "attribution", r.attribution.str());
      ranges.push_back(std::move(lr));
    }
    j["line_ranges"] = std::move(ranges);
  }
  PutTexts(j, "session_ids", f.session_ids);
  PutInt(j, "ai_lines_added", f.ai_lines_added);
  PutInt(j, "ai_lines_removed", f.ai_lines_removed);
  PutInt(j, "human_lines_added", f.human_lines_added);
  PutInt(j, "human_lines_removed", f.human_lines_removed);
  return j;
}

Json ChangesJSON(const CodeChanges& c) {
  Json j = Json::object();
  PutInt(j, "files_modified", c.files_modified);
  PutInt(j, "files_created", c.files_created);
  PutInt(j, "files_deleted", c.files_deleted);
  PutInt(j, "lines_added", c.lines_added);
  PutInt(j, "lines_removed", c.lines_removed);
  PutInt(j, "ai_lines_added", c.ai_lines_added);
  PutInt(j, "ai_lines_removed", c.ai_lines_removed);
  PutInt(j, "human_lines_added", c.human_lines_added);
  PutInt(j, "human_lines_removed", c.human_lines_removed);
  PutInt(j, "ai_generated_lines_added", c.ai_generated_lines_added);
  PutInt(j, "ai_generated_lines_removed", c.ai_generated_lines_removed);
  if (!c.files.empty()) {
    Json files = Json::array();
    for (const FileChange& f : c.files) files.push_back(FileJSON(f));
    j["files"] = std::move(files);
  }
  return j;
}

}  // namespace

namespace {

// Every member of the payload before the raw session.
Json HeadJSON(const Data& d) {
  Json j = Json::object();
  j["schema_version"] = d.schema_version;
  Json agent = Json::object();
  agent["name"] = d.agent.name;
  PutText(agent, "version", d.agent.version);
  j["agent"] = std::move(agent);
  Json s = Json::object();
  s["id"] = d.session.id;
  PutText(s, "slug", d.session.slug);
  PutText(s, "mode", d.session.mode);
  s["started_at"] = d.session.started_at;
  PutText(s, "ended_at", d.session.ended_at);
  s["duration_seconds"] = d.session.duration_seconds;
  j["session"] = std::move(s);
  if (!d.spec.empty()) {
    Json spec = Json::array();
    for (const SpecEntry& e : d.spec) spec.push_back(SpecJSON(e));
    j["spec"] = std::move(spec);
  }
  if (d.git_context) j["git_context"] = GitJSON(*d.git_context);
  if (d.code_changes) j["code_changes"] = ChangesJSON(*d.code_changes);
  if (d.model) {
    Json m = Json::object();
    PutText(m, "primary", d.model->primary);
    PutText(m, "provider", d.model->provider);
    PutTexts(m, "models_used", d.model->models_used);
    j["model"] = std::move(m);
  }
  if (d.usage) {
    Json u = Json::object();
    PutInt(u, "input_tokens", d.usage->input_tokens);
    PutInt(u, "output_tokens", d.usage->output_tokens);
    PutInt(u, "total_tokens", d.usage->total_tokens);
    PutInt(u, "cache_read_input_tokens", d.usage->cache_read_input_tokens);
    PutInt(u, "cache_creation_input_tokens", d.usage->cache_creation_input_tokens);
    if (d.usage->estimated_cost_usd != 0) u["estimated_cost_usd"] = d.usage->estimated_cost_usd;
    j["usage"] = std::move(u);
  }
  if (d.tools_used) {
    Json t = Json::object();
    if (!d.tools_used->summary.empty()) {
      Json summary = Json::array();
      for (const ToolSummary& ts : d.tools_used->summary) {
        summary.push_back(
            Json{{"tool_name", ts.tool_name}, {"invocation_count", ts.invocation_count}});
      }
      t["summary"] = std::move(summary);
    }
    PutInt(t, "total_invocations", d.tools_used->total_invocations);
    j["tools_used"] = std::move(t);
  }
  if (d.conversation) {
    Json c = Json::object();
    PutInt(c, "total_messages", d.conversation->total_messages);
    PutInt(c, "user_messages", d.conversation->user_messages);
    PutInt(c, "assistant_messages", d.conversation->assistant_messages);
    j["conversation"] = std::move(c);
  }
  if (!d.subagents.empty()) {
    Json subs = Json::array();
    for (const Subagent& sub : d.subagents) {
      subs.push_back(
          Json{{"id", sub.id},
               {"type", sub.type},
               {"description", sub.description},
               {"tokens", Json{{"input", sub.tokens.input}, {"output", sub.tokens.output}}}});
    }
    j["subagents"] = std::move(subs);
  }
  return j;
}

std::string Compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json DataJSON(const Data& d) {
  Json j = HeadJSON(d);
  if (!d.raw_session.empty()) {
    Json raw = Json::object();
    for (const auto& [thread, messages] : d.raw_session) {
      Json& list = raw[thread] = Json::array();
      for (const RawMessage& m : messages) list.push_back(m.Value());
    }
    j["raw_session"] = std::move(raw);
  }
  PutTexts(j, "warnings", d.warnings);
  return j;
}

namespace {

// Collects the compact text in parts of about a block, lays each out when
// an indent is asked for, and hands it on. Parts are cut between tokens.
class EvidenceParts {
 public:
  static constexpr size_t kBlock = 1 << 20;

  EvidenceParts(int indent, const std::function<base::Status(std::string_view)>& write)
      : write_(write) {
    if (indent > 0) indenter_.emplace(indent);
  }

  void Add(std::string_view text) {
    if (!status_) return;
    if (indenter_) {
      indenter_->Feed(text, part_);
    } else {
      part_.append(text);
    }
    if (part_.size() >= kBlock) Flush();
  }
  void Push(char c) { Add(std::string_view(&c, 1)); }
  bool Failed() const { return !status_; }

  base::Status Finish() {
    if (indenter_) indenter_->Finish(part_);
    Flush();
    return status_;
  }

 private:
  void Flush() {
    if (status_ && !part_.empty()) status_ = write_(part_);
    part_.clear();
  }

  const std::function<base::Status(std::string_view)>& write_;
  std::optional<EncoderIndenter> indenter_;
  std::string part_;
  base::Status status_ = base::Ok();
};

}  // namespace

// The raw messages are spliced in as the texts they hold, so a session is
// never a tree as a whole: the text is what DataJSON's encoding would be.
base::Status WriteEvidence(const Evidence& e, int indent,
                           const std::function<base::Status(std::string_view)>& write) {
  const Data& d = e.data;
  EvidenceParts out(indent, write);
  Json envelope = Json::object();
  envelope["quillbeam.material.evidence.id"] = e.id;
  envelope["schema"] = e.schema;
  envelope["data"] = nullptr;
  std::string head = Compact(envelope);
  // The envelope ends with "null}": the data goes in place of the null.
  head.resize(head.size() - 5);
  std::string members = Compact(HeadJSON(d));
  members.pop_back();  // the closing brace
  bool first = members.size() == 1;
  head += members;
  out.Add(head);
  auto member = [&](std::string_view key) {
    if (!first) out.Push(',');
    first = false;
    out.Add(Compact(Json(key)));
    out.Push(':');
  };
  if (!d.raw_session.empty()) {
    member("raw_session");
    out.Push('{');
    bool first_thread = true;
    for (const auto& [thread, messages] : d.raw_session) {
      if (!first_thread) out.Push(',');
      first_thread = false;
      out.Add(Compact(Json(thread)));
      out.Add(":[");
      for (size_t i = 0; i < messages.size() && !out.Failed(); ++i) {
        if (i) out.Push(',');
        out.Add(messages[i].text());
      }
      out.Push(']');
    }
    out.Push('}');
  }
  if (!d.warnings.empty()) {
    member("warnings");
    out.Add(Compact(Json(d.warnings)));
  }
  out.Add("}}");
  return out.Finish();
}

std::string EncodeEvidence(const Evidence& e, int indent) {
  size_t size = 256;
  for (const auto& [thread, messages] : e.data.raw_session) {
    size += thread.size() + 8;
    for (const RawMessage& m : messages) size += m.text().size() + 1;
  }
  std::string text;
  text.reserve(indent > 0 ? size + size / 4 : size);
  (void)WriteEvidence(e, indent, [&](std::string_view part) {
    text.append(part);
    return base::Ok();
  });
  return text;
}

// --- typed decoding ---------------------------------------------------------

namespace {

const Field kAgentFields[] = {{"name", &kStringShape}, {"version", &kStringShape}};
const Shape kAgentShape{Type::kObject, nullptr, kAgentFields};

const Field kSessionFields[] = {{"id", &kStringShape},       {"slug", &kStringShape},
                                {"mode", &kStringShape},     {"started_at", &kStringShape},
                                {"ended_at", &kStringShape}, {"duration_seconds", &kIntegerShape}};
const Shape kSessionShape{Type::kObject, nullptr, kSessionFields};

const Field kSpecMetadataFields[] = {{"source", &kStringShape},
                                     {"package_digest", &kStringShape},
                                     {"invocation_count", &kIntegerShape},
                                     {"by_model", &kIntegerShape},
                                     {"by_user", &kIntegerShape},
                                     {"in_subagents", &kIntegerShape}};
const Shape kSpecMetadataShape{Type::kObject, nullptr, kSpecMetadataFields};
const Field kSpecFields[] = {{"kind", &kStringShape},        {"role", &kStringShape},
                             {"title", &kStringShape},       {"description", &kStringShape},
                             {"uri", &kStringShape},         {"digest", &kStringShape},
                             {"captured_at", &kStringShape}, {"metadata", &kSpecMetadataShape}};
const Shape kSpecShape{Type::kObject, nullptr, kSpecFields};
const Shape kSpecsShape{Type::kArray, &kSpecShape};

const Field kGitFields[] = {{"repository", &kStringShape},   {"branch", &kStringShape},
                            {"work_dir", &kStringShape},     {"commit_start", &kStringShape},
                            {"commit_end", &kStringShape},   {"commits", &kStringsShape},
                            {"commit_count", &kIntegerShape}};
const Shape kGitShape{Type::kObject, nullptr, kGitFields};

const Field kLineRangeFields[] = {
    {"start", &kIntegerShape}, {"end", &kIntegerShape}, {"attribution", &kStringShape}};
const Shape kLineRangeShape{Type::kObject, nullptr, kLineRangeFields};
const Shape kLineRangesShape{Type::kArray, &kLineRangeShape};
const Field kFileFields[] = {{"path", &kStringShape},
                             {"status", &kStringShape},
                             {"lines_added", &kIntegerShape},
                             {"lines_removed", &kIntegerShape},
                             {"attribution", &kStringShape},
                             {"line_ranges", &kLineRangesShape},
                             {"session_ids", &kStringsShape},
                             {"ai_lines_added", &kIntegerShape},
                             {"ai_lines_removed", &kIntegerShape},
                             {"human_lines_added", &kIntegerShape},
                             {"human_lines_removed", &kIntegerShape}};
const Shape kFileShape{Type::kObject, nullptr, kFileFields};
const Shape kFilesShape{Type::kArray, &kFileShape};
const Field kChangesFields[] = {{"files_modified", &kIntegerShape},
                                {"files_created", &kIntegerShape},
                                {"files_deleted", &kIntegerShape},
                                {"lines_added", &kIntegerShape},
                                {"lines_removed", &kIntegerShape},
                                {"ai_lines_added", &kIntegerShape},
                                {"ai_lines_removed", &kIntegerShape},
                                {"human_lines_added", &kIntegerShape},
                                {"human_lines_removed", &kIntegerShape},
                                {"ai_generated_lines_added", &kIntegerShape},
                                {"ai_generated_lines_removed", &kIntegerShape},
                                {"files", &kFilesShape}};
const Shape kChangesShape{Type::kObject, nullptr, kChangesFields};

const Field kModelFields[] = {
    {"primary", &kStringShape}, {"provider", &kStringShape}, {"models_used", &kStringsShape}};
const Shape kModelShape{Type::kObject, nullptr, kModelFields};

const Field kUsageFields[] = {{"input_tokens", &kIntegerShape},
                              {"output_tokens", &kIntegerShape},
                              {"total_tokens", &kIntegerShape},
                              {"cache_read_input_tokens", &kIntegerShape},
                              {"cache_creation_input_tokens", &kIntegerShape},
                              {"estimated_cost_usd", &kNumberShape}};
const Shape kUsageShape{Type::kObject, nullptr, kUsageFields};

const Field kToolSummaryFields[] = {{"tool_name", &kStringShape},
                                    {"invocation_count", &kIntegerShape}};
const Shape kToolSummaryShape{Type::kObject, nullptr, kToolSummaryFields};
const Shape kToolSummariesShape{Type::kArray, &kToolSummaryShape};
const Field kToolsFields[] = {{"summary", &kToolSummariesShape},
                              {"total_invocations", &kIntegerShape}};
const Shape kToolsShape{Type::kObject, nullptr, kToolsFields};

const Field kConversationFields[] = {{"total_messages", &kIntegerShape},
                                     {"user_messages", &kIntegerShape},
                                     {"assistant_messages", &kIntegerShape}};
const Shape kConversationShape{Type::kObject, nullptr, kConversationFields};

const Field kTokensFields[] = {{"input", &kIntegerShape}, {"output", &kIntegerShape}};
const Shape kTokensShape{Type::kObject, nullptr, kTokensFields};
const Field kSubagentFields[] = {{"id", &kStringShape},
                                 {"type", &kStringShape},
                                 {"description", &kStringShape},
                                 {"tokens", &kTokensShape}};
const Shape kSubagentShape{Type::kObject, nullptr, kSubagentFields};
const Shape kSubagentsShape{Type::kArray, &kSubagentShape};

const Shape kRawThreadShape{Type::kArray, &kAnyShape};
const Shape kRawSessionShape{Type::kMap, &kRawThreadShape};

const Field kDataFields[] = {
    {"schema_version", &kStringShape}, {"agent", &kAgentShape},
    {"session", &kSessionShape},       {"spec", &kSpecsShape},
    {"git_context", &kGitShape},       {"code_changes", &kChangesShape},
    {"model", &kModelShape},           {"usage", &kUsageShape},
    {"tools_used", &kToolsShape},      {"conversation", &kConversationShape},
    {"subagents", &kSubagentsShape},   {"raw_session", &kRawSessionShape},
    {"warnings", &kStringsShape}};
const Shape kDataShape{Type::kObject, nullptr, kDataFields};

}  // namespace

const Shape& DataShape() { return kDataShape; }

// --- normalisation ----------------------------------------------------------

namespace {

std::string TrimLower(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return base::AsciiLower(s.substr(b, e - b + 1));
}

}  // namespace

std::string ResolveSpecKind(std::string_view kind) {
  std::string k = TrimLower(kind);
  if (k == "ticket" || k == "document" || k == "image") return k;
  return "text";
}

std::string ResolveSpecRole(std::string_view role) {
  std::string r = TrimLower(role);
  if (r == "plan" || r == "spec" || r == "task" || r == "reference") return r;
  return "";
}

std::string ResolveMode(std::string_view mode) {
  return mode.empty() ? "coding" : std::string(mode);
}

// --- redaction --------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 28> kStructuralPaths = {
    "/quillbeam.material.evidence.id",
    "/schema",
    "/data/schema_version",
    "/data/agent/name",
    "/data/agent/version",
    "/data/session/id",
    "/data/session/slug",
    "/data/session/mode",
    "/data/session/started_at",
    "/data/session/ended_at",
    "/data/spec/*/kind",
    "/data/spec/*/role",
    "/data/spec/*/captured_at",
    "/data/spec/*/digest",
    "/data/git_context/branch",
    "/data/git_context/commit_start",
    "/data/git_context/commit_end",
    "/data/git_context/commits/*",
    "/data/code_changes/files/*/path",
    "/data/code_changes/files/*/status",
    "/data/code_changes/files/*/attribution",
    "/data/code_changes/files/*/session_ids/*",
    "/data/model/primary",
    "/data/model/provider",
    "/data/model/models_used/*",
    "/data/tools_used/summary/*/tool_name",
    "/data/subagents/*/id",
    "/data/subagents/*/type",
};

// Same number of "/" segments, each "*" or equal.
bool MatchPath(std::string_view pattern, std::string_view path) {
  while (true) {
    size_t pe = pattern.find('/');
    size_t te = path.find('/');
    std::string_view ps = pattern.substr(0, pe);
    std::string_view ts = path.substr(0, te);
    if (ps != "*" && ps != ts) return false;
    if (pe == std::string_view::npos || te == std::string_view::npos) {
      return pe == std::string_view::npos && te == std::string_view::npos;
    }
    pattern.remove_prefix(pe + 1);
    path.remove_prefix(te + 1);
  }
}

bool IsLongBase64(std::string_view v) {
  size_t n = 0;
  while (n < v.size()) {
    char c = v[n];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (!alpha) break;
    ++n;
  }
  if (n < 100) return false;
  size_t pad = v.size() - n;
  if (pad > 2) return false;
  for (size_t i = n; i < v.size(); ++i) {
    if (v[i] != '=') return false;
  }
  return true;
}

const std::string* TypeOf(const base::JsonObject& object) {
  auto it = object.find("type");
  return it == object.end() ? nullptr : it->second.String();
}

// One shared redactor: the scanner is process-wide and the filters fixed.
base::Result<const redaction::Redactor*> SessionRedactor() {
  static base::Result<redaction::Redactor> made = []() -> base::Result<redaction::Redactor> {
    auto scanner = redaction::DefaultScanner();
    if (!scanner) return base::Fail(base::Wrap("initialising the secret scanner", scanner.error()));
    return redaction::Redactor::New(
        *scanner, {redaction::WithPathFilter(Eligible), redaction::WithOpaque(IsOpaque),
                   redaction::WithAllowMarkers()});
  }();
  if (!made) return base::Fail(made.error());
  return &*made;
}

}  // namespace

bool Eligible(std::string_view path) {
  for (std::string_view p : kStructuralPaths) {
    if (MatchPath(p, path)) return false;
  }
  return true;
}

bool IsOpaque(std::string_view path, const base::JsonObject& object, std::string_view key) {
  if (!path.starts_with("/data/raw_session/")) return false;
  if (key == "base64") {
    const std::string* type = TypeOf(object);
    return type && type->find('/') != std::string::npos;
  }
  if (key == "data") {
    const std::string* type = TypeOf(object);
    return type && *type == "base64";
  }
  if (key == "apiCallId") {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->second.String()) return false;
    return IsLongBase64(*it->second.String());
  }
  return false;
}

base::Status ValidateRedacted(std::string_view document) {
  auto wrap = [](const base::Error& e) {
    return base::Fail(base::Wrap("redacting secrets produced an invalid AI coding session", e));
  };
  auto doc = jsonschema::Document::Parse(std::string(document));
  if (!doc) return wrap(base::Wrap("decoding the evidence envelope", doc.error()));
  jsonschema::Instance root = (*doc)->Root();
  if (root.GetKind() != jsonschema::Kind::kObject) {
    return wrap(base::Error::New("decoding the evidence envelope: not a JSON object"));
  }
  jsonschema::Instance data = root.Find("data");
  if (!data.Valid()) return wrap(base::Error::New("decoding the data field: no data member"));
  if (auto valid = schemavalidators::ValidateAICodingSession(data, "0.1"); !valid) {
    return wrap(valid.error());
  }
  return base::Ok();
}

namespace {

// Whether the document reads as the redactor reads it: one object, no key
// twice in an object, nesting within the tree's depth. Walked as parser
// events, holding only the keys of the objects open at a time.
class PlainObjectCheck : public nlohmann::json_sax<base::Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0 && seen_root_) return false;
    seen_root_ = true;
    keys_.emplace_back();
    return ++depth_ < base::kJsonTreeMaxDepth + 1;
  }
  bool key(string_t& k) override { return keys_.back().insert(k).second; }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the root must be an object
    keys_.emplace_back();
    return ++depth_ < base::kJsonTreeMaxDepth + 1;
  }
  bool end_array() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool ok() const { return seen_root_ && depth_ == 0; }

 private:
  int depth_ = 0;
  bool seen_root_ = false;
  std::vector<std::set<std::string>> keys_;
};

bool PlainObject(std::string_view document) {
  PlainObjectCheck check;
  try {
    if (!base::Json::sax_parse(document.begin(), document.end(), &check,
                               nlohmann::json::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false))
      return false;
  } catch (const std::exception&) {
    return false;
  }
  return check.ok();
}

// A session without secrets, the common case, never becomes a tree: the
// evidence is scanned as written (the encoder's indented form, the layout
// the redactor renders, with members in the writer's order), and when that
// finds nothing there is nothing to replace, and the document is moved
// into the result as it is. A document of any other form, or one where the
// scan finds anything, takes the redactor's full road.
std::optional<redaction::Redaction> NothingToRedact(const base::Context& ctx,
                                                    std::string& document) {
  auto scanner = redaction::DefaultScanner();
  if (!scanner || !PlainObject(document)) return std::nullopt;
  auto found = (*scanner)->Scan(ctx, document);
  if (!found) return std::nullopt;
  for (const redaction::Finding& f : *found)
    if (!f.secret.empty() && !redaction::IsDefaultPlaceholder(f.secret)) return std::nullopt;
  redaction::Redaction out{std::move(document), {}};
  out.report.passes = 1;
  return out;
}

}  // namespace

base::Result<redaction::Redaction> Redact(const base::Context& ctx, std::string document) {
  if (auto none = NothingToRedact(ctx, document)) return std::move(*none);
  const redaction::Redactor* r = TRY(SessionRedactor());
  redaction::Redaction out = TRY(r->Redact(ctx, document));
  if (out.report.Changed()) TRY(ValidateRedacted(out.document));
  return out;
}

base::Result<redaction::Redaction> RedactSpecText(const base::Context& ctx, std::string_view text) {
  static base::Result<redaction::Redactor> made = []() -> base::Result<redaction::Redactor> {
    auto scanner = redaction::DefaultScanner();
    if (!scanner) return base::Fail(base::Wrap("initialising the secret scanner", scanner.error()));
    return redaction::Redactor::New(*scanner, {redaction::WithAllowMarkers()});
  }();
  if (!made) return base::Fail(made.error());
  return made->RedactText(ctx, text);
}

}  // namespace qb::materials::ai::session
