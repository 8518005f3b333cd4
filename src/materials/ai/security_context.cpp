#include "materials/ai/security_context.h"

#include <fmt/core.h>

#include <charconv>

#include "base/gotext.h"
#include "frame/build_info.h"
#include "materials/readers/json_members.h"

namespace qb::materials::ai::securitycontext {

using jsonschema::Instance;
using jsonschema::Kind;

const std::string& SchemaID() {
  static const std::string id =
      fmt::format("https://schemas.{}/aisecuritycontext/0.1/ai-security-context.schema.json",
                  frame::kProductDomain);
  return id;
}

base::Status ValidateEnvelope(std::string_view id, std::string_view schema, Instance data) {
  if (!data.Valid() || data.GetKind() == Kind::kNull) {
    return base::Failf(
        "no `data` field: a {} artifact must be wrapped in the Quillbeam evidence envelope "
        "{{quillbeam.material.evidence.id, schema, data}}",
        kEvidenceID);
  }
  if (id != kEvidenceID) {
    return base::Failf("evidence id is {}, want {}", base::Quote(id), base::Quote(kEvidenceID));
  }
  if (schema != SchemaID()) {
    return base::Failf("schema is {}, want {}", base::Quote(schema), base::Quote(SchemaID()));
  }
  return base::Ok();
}

namespace {

const Shape& S = kStringShape;
const Shape& I = kIntegerShape;
const Shape& N = kNumberShape;
const Shape& B = kBoolShape;
const Shape& L = kStringsShape;

const Field kRepoFields[] = {
    {"owner", &S}, {"name", &S}, {"url", &S}, {"ref", &S}, {"head_sha", &S}};
const Shape kRepo{Type::kObject, nullptr, kRepoFields};

const Field kProvenanceFields[] = {{"tool", &S},
                                   {"tool_version", &S},
                                   {"protocol", &S},
                                   {"triage_model", &S},
                                   {"adjudication_model", &S},
                                   {"triage_prompt_id", &S},
                                   {"adjudication_prompt_id", &S},
                                   {"input_profile", &S},
                                   {"decision_profile", &S},
                                   {"cwe_catalog_version", &S},
                                   {"anchor_verification", &S}};
const Shape kProvenance{Type::kObject, nullptr, kProvenanceFields};

const Field kWindowFields[] = {{"from_sha", &S}, {"to_sha", &S}, {"last_n", &I}};
const Shape kWindow{Type::kObject, nullptr, kWindowFields};
const Field kUnresolvedFields[] = {{"sha", &S}, {"reason", &S}, {"retryable", &B}};
const Shape kUnresolved{Type::kObject, nullptr, kUnresolvedFields};
const Shape kUnresolvedList{Type::kArray, &kUnresolved};
const Field kScanFields[] = {{"window", &kWindow},
                             {"commits_scanned", &I},
                             {"commits_triaged", &I},
                             {"commits_skipped", &I},
                             {"triage_candidates", &I},
                             {"adjudicated", &I},
                             {"findings", &I},
                             {"abstained", &I},
                             {"rejected", &I},
                             {"no_finding", &I},
                             {"triage_errors", &I},
                             {"adjudication_errors", &I},
                             {"anchors_verified", &I},
                             {"anchors_relocated", &I},
                             {"anchors_rejected", &I},
                             {"input_tokens", &I},
                             {"output_tokens", &I},
                             {"wall_clock_s", &N},
                             {"reconciles", &B},
                             {"duplicates_merged", &I},
                             {"unresolved", &kUnresolvedList},
                             {"truncated_unresolved", &I},
                             {"adjudicated_commits", &L},
                             {"survivors_total", &I},
                             {"repo_commits_total", &I},
                             {"scan_start_date", &S},
                             {"in_range_commits_total", &I},
                             {"pending_survivors", &I},
                             {"triage_budget_hit", &B},
                             {"triage_input_tokens", &I},
                             {"triage_output_tokens", &I},
                             {"adjudication_complete", &B},
                             {"abandoned", &I}};
const Shape kScan{Type::kObject, nullptr, kScanFields};

const Shape kClassCounts{Type::kMap, &I};

const Field kTopRiskFields[] = {{"component", &S},     {"kind", &S},           {"classes", &L},
                                {"severity", &S},      {"fix_count", &I},      {"recurring", &B},
                                {"severity_mass", &I}, {"recency_weight", &N}, {"cwe", &L},
                                {"evidence", &L}};
const Shape kTopRisk{Type::kObject, nullptr, kTopRiskFields};
const Shape kTopRisks{Type::kArray, &kTopRisk};

const Field kSurfaceFields[] = {{"surface", &S},    {"class", &S},        {"guard", &L},
                                {"guard_kind", &S}, {"sink_symbols", &L}, {"entry_points", &L},
                                {"check_hint", &S}, {"support", &I},      {"origin_fixes", &L}};
const Shape kSurface{Type::kObject, nullptr, kSurfaceFields};
const Shape kSurfaces{Type::kArray, &kSurface};

const Field kSeverityFields[] = {{"level", &S}, {"source", &S}, {"score", &N}, {"vector", &S}};
const Shape kSeverity{Type::kObject, nullptr, kSeverityFields};
const Field kAnchorFields[] = {{"revision", &S},    {"revision_sha", &S}, {"path", &S},
                               {"start_line", &I},  {"end_line", &I},     {"quoted_span", &S},
                               {"span_sha256", &S}, {"verified", &B},     {"relocated", &B},
                               {"supports", &L}};
const Shape kAnchor{Type::kObject, nullptr, kAnchorFields};
const Shape kAnchors{Type::kArray, &kAnchor};
const Field kReachabilityFields[] = {{"verdict", &S}, {"before", &S}, {"after", &S}};
const Shape kReachability{Type::kObject, nullptr, kReachabilityFields};
const Field kCommitRefFields[] = {{"commit_sha", &S},     {"description", &S},
                                  {"committed_at", &S},   {"verified", &B},
                                  {"trace_sessions", &L}, {"trace_checked", &B}};
const Shape kCommitRef{Type::kObject, nullptr, kCommitRefFields};
const Shape kCommitRefs{Type::kArray, &kCommitRef};
const Field kFingerprintFields[] = {{"id", &S},
                                    {"patch_id", &S},
                                    {"commit_sha", &S},
                                    {"commit_date", &S},
                                    {"commit_subject", &S},
                                    {"class", &S},
                                    {"cwe", &L},
                                    {"components", &L},
                                    {"reachable_from", &L},
                                    {"sink_symbols", &L},
                                    {"guard_symbols", &L},
                                    {"sink", &S},
                                    {"fix_kind", &S},
                                    {"fix_shape", &S},
                                    {"severity", &kSeverity},
                                    {"confidence", &S},
                                    {"summary", &S},
                                    {"poc", &S},
                                    {"root_cause", &S},
                                    {"attacker_preconditions", &S},
                                    {"invariant", &S},
                                    {"fix_completeness", &S},
                                    {"anchors", &kAnchors},
                                    {"reachability", &kReachability},
                                    {"failure_containment", &S},
                                    {"introduced_by", &kCommitRefs},
                                    {"introduced_to_fixed_seconds", &I},
                                    {"status", &S},
                                    {"reverted_by", &S},
                                    {"trace_sessions", &L},
                                    {"trace_checked", &B}};
const Shape kFingerprint{Type::kObject, nullptr, kFingerprintFields};
const Shape kFingerprints{Type::kArray, &kFingerprint};

const Field kSurvivorFields[] = {{"commit_sha", &S}, {"parent_sha", &S}, {"commit_date", &S},
                                 {"subject", &S},    {"patch_id", &S},   {"diff_bytes", &I},
                                 {"attempts", &I},   {"verdict", &S},    {"verdict_reason", &S}};
const Shape kSurvivor{Type::kObject, nullptr, kSurvivorFields};
const Shape kSurvivors{Type::kArray, &kSurvivor};

const Field kDataFields[] = {{"schema_version", &S},
                             {"generated_at", &S},
                             {"repo", &kRepo},
                             {"provenance", &kProvenance},
                             {"scan", &kScan},
                             {"class_counts", &kClassCounts},
                             {"min_support", &I},
                             {"top_risks", &kTopRisks},
                             {"shared_surfaces", &kSurfaces},
                             {"fingerprints", &kFingerprints},
                             {"survivors", &kSurvivors},
                             {"discarded", &L}};
const Shape kData{Type::kObject, nullptr, kDataFields};

std::string TextAt(Instance obj, std::string_view key) {
  std::string out;
  (void)json_members::Text(obj, key, out);
  return out;
}

bool BoolAt(Instance obj, std::string_view key) {
  Instance v = json_members::Member(obj, key);
  return v.Valid() && v.GetKind() == Kind::kBoolean && v.Boolean();
}

int64_t IntAt(Instance obj, std::string_view key) {
  Instance v = json_members::Member(obj, key);
  if (!v.Valid() || v.GetKind() != Kind::kNumber) return 0;
  std::string scratch;
  std::string_view t = v.NumberText(scratch);
  int64_t n = 0;
  std::from_chars(t.data(), t.data() + t.size(), n);
  return n;
}

}  // namespace

const Shape& DataShape() { return kData; }

Summary Summarize(Instance data) {
  Summary s;
  Instance repo = json_members::Member(data, "repo");
  Instance prov = json_members::Member(data, "provenance");
  Instance scan = json_members::Member(data, "scan");
  Instance fps = json_members::Member(data, "fingerprints");
  s.head_sha = TextAt(repo, "head_sha");
  s.tool = TextAt(prov, "tool");
  s.tool_version = TextAt(prov, "tool_version");
  if (fps.Valid() && fps.GetKind() == Kind::kArray) s.fingerprints = int64_t(fps.Size());
  s.reconciles = BoolAt(scan, "reconciles");
  s.pending_survivors = IntAt(scan, "pending_survivors");
  s.triage_budget_hit = BoolAt(scan, "triage_budget_hit");
  return s;
}

}  // namespace qb::materials::ai::securitycontext
