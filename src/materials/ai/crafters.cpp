#include "materials/ai/crafters.h"

#include <fmt/core.h>

#include "base/context.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/hash.h"
#include "jsonschema/instance.h"
#include "materials/ai/agent_config.h"
#include "materials/ai/security_context.h"
#include "materials/ai/session.h"
#include "materials/ai/typed.h"
#include "materials/readers/json_members.h"
#include "materials/redaction/redactor.h"
#include "materials/redaction/scanner.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "materials/upload.h"

namespace qb::materials {

namespace {

using ContractMaterialKind = workflowcontract::v1::CraftingSchema::Material;
using jsonschema::Instance;

// A session's raw streams are most of it and are checked only for their
// shape (a list per thread, whatever the records): they are read through
// but not kept.
constexpr std::string_view kSessionHollow[] = {"/data/raw_session/*"};

// The file as read and its parsed form; `data` is the payload member.
struct Envelope {
  std::string bytes;
  std::shared_ptr<const jsonschema::Document> doc;
  std::string id;
  std::string schema;
  Instance data;
};

// Step 2 of every AI crafter: the envelope. Only the security context reads
// (and so type-checks) its identifier and schema; the others take "data".
// With `hollow` locations the document is an outline (see
// Document::ParseOutline) beside the bytes, not a second copy of them.
base::Result<Envelope> ParseEnvelope(std::string bytes, bool identity, const base::Logger& log,
                                     std::span<const std::string_view> hollow = {}) {
  Envelope env;
  env.bytes = std::move(bytes);
  auto invalid = [&](const base::Error& e) {
    log.Debug("error decoding file", {{"error", e}});
    return base::Fail(base::Wrap("invalid JSON format", e));
  };
  auto doc = hollow.empty() ? jsonschema::Document::Parse(env.bytes)
                            : jsonschema::Document::ParseOutline(env.bytes, {}, hollow);
  if (!doc) return invalid(doc.error());
  env.doc = std::move(*doc);
  Instance root = env.doc->Root();
  if (root.GetKind() == jsonschema::Kind::kNull) return env;
  if (root.GetKind() != jsonschema::Kind::kObject) {
    return invalid(base::Error::New(fmt::format("cannot unmarshal {} into the evidence envelope",
                                                jsonschema::KindName(root.GetKind()))));
  }
  if (identity) {
    if (auto s = json_members::Text(root, "quillbeam.material.evidence.id", env.id); !s) {
      return invalid(s.error());
    }
    if (auto s = json_members::Text(root, "schema", env.schema); !s) return invalid(s.error());
  }
  env.data = json_members::Member(root, "data");
  return env;
}

// Step 1, then 2.
base::Result<Envelope> ReadEnvelope(std::string_view path, bool identity, const base::Logger& log,
                                    std::span<const std::string_view> hollow = {}) {
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  return ParseEnvelope(std::move(*bytes), identity, log, hollow);
}

// A failure's text through the secret redaction the documents get: the
// schema leaves values out, but the keys and paths it names may hold a
// pasted token too. The failure becomes plain text then.
base::Error RedactedFailure(const base::Error& err) {
  auto scanner = redaction::DefaultScanner();
  if (!scanner) return err;
  auto r =
      redaction::Redactor::New(*scanner).RedactText(base::Context::Background(), err.Message());
  if (!r || !r->report.Changed()) return err;
  return base::Error::New(std::move(r->document));
}

// Steps 3 to 5: the typed decoding of the payload, then its schema.
base::Status CheckPayload(const Envelope& env, const ai::Shape& shape,
                          base::Status (*validate)(Instance, std::string_view),
                          std::string_view what, const base::Logger& log) {
  if (!env.data.Valid()) {
    log.Debug("error decoding data field", {{"error", "no data member"}});
    return base::Fail("failed to unmarshal data: unexpected end of JSON input");
  }
  if (auto s = ai::CheckShape(env.data, shape, ""); !s) {
    base::Error e = RedactedFailure(s.error());
    log.Debug("error decoding data field", {{"error", e}});
    return base::Fail(base::Wrap("failed to unmarshal data", e));
  }
  if (auto s = validate(env.data, "0.1"); !s) {
    base::Error e = RedactedFailure(s.error());
    log.Debug("schema validation failed", {{"error", e}});
    return base::Fail(base::Wrap(fmt::format("{} validation failed", what), e));
  }
  return base::Ok();
}

std::string TextAt(Instance obj, std::string_view key) {
  std::string out;
  (void)json_members::Text(obj, key, out);
  return out;
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

std::string CountsText(const std::map<std::string, int64_t>& counts) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : counts) {
    if (!first) out += " ";
    first = false;
    out += fmt::format("{}:{}", k, v);
  }
  return out + "]";
}

// Whether the envelope names the coding-session kind, by its evidence
// identifier or its schema. Read leniently: a mistyped member says nothing.
bool DeclaresSession(const Envelope& env) {
  if (!env.doc) return false;
  Instance root = env.doc->Root();
  if (root.GetKind() != jsonschema::Kind::kObject) return false;
  return TextAt(root, "quillbeam.material.evidence.id") == ai::session::kEvidenceID ||
         TextAt(root, "schema") == ai::session::SchemaID();
}

}  // namespace

base::Status CheckAIEvidence(MaterialKind kind, std::string bytes, const base::Logger& log) {
  Envelope env = TRY(ParseEnvelope(std::move(bytes),
                                   kind == ContractMaterialKind::QUILLBEAM_AI_SECURITY_CONTEXT, log,
                                   kind == ContractMaterialKind::QUILLBEAM_AI_CODING_SESSION
                                       ? std::span<const std::string_view>(kSessionHollow)
                                       : std::span<const std::string_view>()));
  switch (kind) {
    case ContractMaterialKind::QUILLBEAM_AI_AGENT_CONFIG:
      return CheckPayload(env, ai::agentconfig::DataShape(),
                          schemavalidators::ValidateAIAgentConfig, "AI agent config", log);
    case ContractMaterialKind::QUILLBEAM_AI_CODING_SESSION:
      return CheckPayload(env, ai::session::DataShape(), schemavalidators::ValidateAICodingSession,
                          "AI coding session", log);
    case ContractMaterialKind::QUILLBEAM_AI_SECURITY_CONTEXT:
      TRY(ai::securitycontext::ValidateEnvelope(env.id, env.schema, env.data));
      return CheckPayload(env, ai::securitycontext::DataShape(),
                          schemavalidators::ValidateSecurityContext, "AI security context", log);
    default:
      return base::Fail("not an AI evidence kind");
  }
}

AICodingSessionOption WithAICodingSessionSkipRedaction(bool skip) {
  return [skip](QuillbeamAICodingSessionCrafter& c) { c.set_skip_redaction(skip); };
}

base::Result<std::unique_ptr<QuillbeamAIAgentConfigCrafter>> NewQuillbeamAIAgentConfigCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != ContractMaterialKind::QUILLBEAM_AI_AGENT_CONFIG) {
    return base::Fail("material type is not quillbeam_ai_agent_config");
  }
  return std::make_unique<QuillbeamAIAgentConfigCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<std::unique_ptr<QuillbeamAICodingSessionCrafter>> NewQuillbeamAICodingSessionCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    const std::vector<AICodingSessionOption>& options) {
  if (material.type() != ContractMaterialKind::QUILLBEAM_AI_CODING_SESSION) {
    return base::Fail("material type is not quillbeam_ai_coding_session");
  }
  auto c =
      std::make_unique<QuillbeamAICodingSessionCrafter>(CrafterCommon{logger, material}, backend);
  for (const auto& o : options) o(*c);
  return c;
}

base::Result<std::unique_ptr<QuillbeamAISecurityContextCrafter>>
NewQuillbeamAISecurityContextCrafter(const ContractMaterial& material,
                                     const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != ContractMaterialKind::QUILLBEAM_AI_SECURITY_CONTEXT) {
    return base::Fail("material type is not quillbeam_ai_security_context");
  }
  return std::make_unique<QuillbeamAISecurityContextCrafter>(CrafterCommon{logger, material},
                                                             backend);
}

base::Result<CraftResult> QuillbeamAIAgentConfigCrafter::Craft(const Context& ctx,
                                                               std::string_view path) {
  const base::Logger& log = common_.logger;
  Envelope env = TRY(ReadEnvelope(path, false, log));
  TRY(CheckPayload(env, ai::agentconfig::DataShape(), schemavalidators::ValidateAIAgentConfig,
                   "AI agent config", log));
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  std::string name = TextAt(json_members::Member(env.data, "agent"), "name");
  if (!name.empty())
    (*res.material.mutable_annotations())[std::string(kAnnotationAIAgentName)] = name;
  return res;
}

base::Result<CraftResult> QuillbeamAICodingSessionCrafter::Craft(const Context& ctx,
                                                                 std::string_view path) {
  const base::Logger& log = common_.logger;
  Envelope env = TRY(ReadEnvelope(path, false, log, kSessionHollow));
  if (auto s = CheckPayload(env, ai::session::DataShape(),
                            schemavalidators::ValidateAICodingSession, "AI coding session", log);
      !s) {
    // A session by its own envelope that fails its checks is refused as
    // one: kind detection would otherwise store it unredacted as ARTIFACT.
    if (DeclaresSession(env)) return base::Fail(FinalForKind(s.error()));
    return base::Fail(s.error());
  }
  // What the annotations need of the document, read before it is let go:
  // neither the secret scan nor the upload below reads it.
  std::string agent = TextAt(json_members::Member(env.data, "agent"), "name");
  Instance model = json_members::Member(env.data, "model");
  std::string primary = json_members::Absent(model) ? std::string() : TextAt(model, "primary");
  std::string mode =
      ai::session::ResolveMode(TextAt(json_members::Member(env.data, "session"), "mode"));
  env.data = Instance();
  model = Instance();
  env.doc.reset();

  std::optional<redaction::Report> report;
  std::string content;
  std::vector<UploadOption> upload;
  // The bytes as read, when they are what is stored: the upload takes its
  // digest and inline content from them instead of reading the file again.
  std::shared_ptr<ReadContent> read;
  auto as_read = [&read, &upload](std::string bytes) {
    read = std::make_shared<ReadContent>();
    read->digest = "sha256:" + base::Sha256Hex(bytes);
    read->bytes = std::move(bytes);
    upload.push_back(WithReadContent(read));
  };
  if (skip_redaction_) {
    log.Warn(
        "secret redaction is DISABLED: the AI coding session will be stored exactly as "
        "captured");
    as_read(std::move(env.bytes));
  } else {
    base::Context bctx = ctx.AsContext();
    // Moved: with nothing to replace the same bytes come back.
    auto redacted = ai::session::Redact(bctx, std::move(env.bytes));
    if (!redacted) {
      return base::Fail(FinalForKind(
          base::Wrap("redacting secrets from the AI coding session", redacted.error())));
    }
    // A secret the redaction could not place (a key, a session id, a
    // branch, a file path) would otherwise leave the machine in clear: its
    // whole value or key becomes the placeholder instead.
    auto unlocated = redacted->report.unlocated;
    auto placed = ai::session::PlaceUnlocated(bctx, std::move(*redacted));
    if (!placed) return base::Fail(FinalForKind(placed.error()));
    if (placed->placed > 0) {
      log.Warn("some detected secrets could not be redacted in place and were replaced whole",
               {{"count", static_cast<long long>(placed->placed)},
                {"rules", base::FormatList(placed->rules)}});
    } else if (!unlocated.empty()) {
      log.Warn("some detected secrets could not be redacted", {{"rules", CountsText(unlocated)}});
    }
    report = placed->redaction.report;
    if (report->Changed()) {
      content = std::move(placed->redaction.document);
      upload.push_back(WithContentOverride(content));
    } else {
      as_read(std::move(placed->redaction.document));
    }
  }

  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log, upload));
  // An inline backend took the bytes into the material; otherwise they go
  // on to the policies, as before.
  if (read && read->bytes && !skip_redaction_) content = std::move(*read->bytes);
  auto& ann = *res.material.mutable_annotations();
  if (skip_redaction_) {
    ann[std::string(api::kAnnotationRedactionSkipped)] = "true";
  } else {
    ann[std::string(api::kAnnotationMaterialRedacted)] = "true";
    ann[std::string(api::kAnnotationRedactionCount)] = std::to_string(report->replacements);
    ann[std::string(api::kAnnotationRedactionRuleset)] =
        std::string(ai::session::kRedactionRulesetVersion);
    if (report->replacements > 0) {
      std::vector<std::string> rules = report->RuleIDs();
      ann[std::string(api::kAnnotationRedactionRules)] = JoinComma(rules);
      log.Info("redacted secrets from the AI coding session",
               {{"count", static_cast<long long>(report->replacements)},
                {"rules", base::FormatList(rules)}});
    }
  }
  if (!agent.empty()) ann[std::string(kAnnotationAIAgentName)] = agent;
  if (!primary.empty()) ann[std::string(kAnnotationAIAgentModel)] = primary;
  ann[std::string(kAnnotationAISessionMode)] = mode;
  res.content = std::move(content);
  return res;
}

base::Result<CraftResult> QuillbeamAISecurityContextCrafter::Craft(const Context& ctx,
                                                                   std::string_view path) {
  const base::Logger& log = common_.logger;
  Envelope env = TRY(ReadEnvelope(path, true, log));
  if (auto s = ai::securitycontext::ValidateEnvelope(env.id, env.schema, env.data); !s) {
    log.Debug("evidence envelope validation failed", {{"error", s.error()}});
    return base::Fail(s.error());
  }
  TRY(CheckPayload(env, ai::securitycontext::DataShape(), schemavalidators::ValidateSecurityContext,
                   "AI security context", log));
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  ai::securitycontext::Summary s = ai::securitycontext::Summarize(env.data);
  auto& ann = *res.material.mutable_annotations();
  if (!s.head_sha.empty()) ann[std::string(kAnnotationSecurityContextHeadSHA)] = s.head_sha;
  if (s.tool_version == "dev") {
    log.Warn("the AI security context was produced by a 'dev' build of the scanner");
  }
  if (!s.tool.empty()) {
    SetToolsAnnotation(res.material, {{s.tool, s.tool_version}});
    ann[std::string(kAnnotationToolName)] = s.tool;
    if (!s.tool_version.empty()) ann[std::string(kAnnotationToolVersion)] = s.tool_version;
  }
  ann[std::string(kAnnotationSecurityContextFingerprints)] = std::to_string(s.fingerprints);
  ann[std::string(kAnnotationSecurityContextReconciles)] = s.reconciles ? "true" : "false";
  ann[std::string(kAnnotationSecurityContextIncomplete)] = s.Incomplete() ? "true" : "false";
  ann[std::string(kAnnotationSecurityContextPendingSurvivors)] =
      std::to_string(s.pending_survivors);
  ann[std::string(kAnnotationSecurityContextTriageBudgetHit)] =
      s.triage_budget_hit ? "true" : "false";
  return res;
}

}  // namespace qb::materials
