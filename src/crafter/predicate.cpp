#include "crafter/predicate.h"

#include <algorithm>
#include <chrono>

#include "api/crafting_state.h"
#include "api/enum_text.h"
#include "base/gotext.h"
#include "frame/build_info.h"
#include "sigstore/encoding.h"

namespace qb::crafter {
namespace {

namespace av = ::attestation::v1;
using nlohmann::ordered_json;

template <class M>
ordered_json MapJson(const M& m) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

ordered_json ListJson(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

void SetIf(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void SetIf(ordered_json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void SetIf(ordered_json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void SetIf(ordered_json& j, const char* key, const std::map<std::string, std::string>& m) {
  if (!m.empty()) j[key] = MapJson(m);
}
void SetIf(ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = ListJson(v);
}

void WriteDescriptor(ordered_json& j, const ResourceDescriptor& rd) {
  SetIf(j, "name", rd.name);
  SetIf(j, "uri", rd.uri);
  SetIf(j, "digest", rd.digest);
  if (!rd.content.empty()) j["content"] = sigstore::Base64Encode(rd.content);
  SetIf(j, "download_location", rd.download_location);
  SetIf(j, "media_type", rd.media_type);
  if (rd.annotations.is_object() && !rd.annotations.empty()) j["annotations"] = rd.annotations;
}

template <class Map>
std::map<std::string, std::string> SortedMap(const Map& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

template <class Rep>
std::vector<std::string> List(const Rep& r) {
  return std::vector<std::string>(r.begin(), r.end());
}

ResourceDescriptor ReferenceDescriptor(const av::PolicyEvaluation::Reference& ref) {
  ResourceDescriptor rd;
  rd.name = ref.name();
  rd.uri = ref.uri();
  std::string_view digest = ref.digest();
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  rd.digest["sha256"] = std::string(digest);
  rd.annotations = ordered_json::object();
  rd.annotations["name"] = ref.name();
  rd.annotations["organization"] = ref.org_name();
  return rd;
}

PolicyEvaluation RenderEvaluation(const av::PolicyEvaluation& ev) {
  PolicyEvaluation out;
  out.name = ev.name();
  out.material_name = ev.material_name();
  out.body = ev.body();
  out.sources = List(ev.sources());
  out.annotations = SortedMap(ev.annotations());
  out.description = ev.description();
  out.with = SortedMap(ev.with());
  out.skipped = ev.skipped();
  out.skip_reasons = List(ev.skip_reasons());
  out.requirements = List(ev.requirements());
  out.gate = ev.gate();
  out.type = api::EnumText(ev.type());
  for (const auto& v : ev.violations()) {
    if (v.suppress()) continue;
    out.violations.push_back({.subject = v.subject(), .message = v.message()});
  }
  if (ev.has_policy_reference()) out.policy_reference = ReferenceDescriptor(ev.policy_reference());
  if (ev.has_group_reference()) out.group_reference = ReferenceDescriptor(ev.group_reference());
  return out;
}

base::Result<ordered_json> StructValueJson(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      return ordered_json(v.string_value());
    case google::protobuf::Value::kBoolValue:
      return ordered_json(v.bool_value());
    default:
      return base::Fail("unsupported annotation value");
  }
}

}  // namespace

std::string PredicateTypeV02() { return std::string(frame::kProductDomain) + "/attestation/v0.2"; }

std::string BuildTypeV02() { return std::string(frame::kProductDomain) + "/workflowrun/v0.1"; }

std::string BuilderID(std::string_view cli_version, std::string_view cli_digest) {
  return fmt::format("{}/cli/{}@{}", frame::kProductDomain, cli_version, cli_digest);
}

std::string TimestampText(const google::protobuf::Timestamp* ts) {
  base::TimePoint t{};
  if (ts != nullptr) {
    t = base::TimePoint(std::chrono::seconds(ts->seconds()) +
                        std::chrono::nanoseconds(ts->nanos()));
  }
  return base::FormatRFC3339Nano(t);
}

ordered_json ToJson(const ResourceDescriptor& rd) {
  ordered_json j = ordered_json::object();
  WriteDescriptor(j, rd);
  return j;
}

ordered_json ToJson(const PolicyEvaluation& ev) {
  ordered_json j = ordered_json::object();
  j["name"] = ev.name;
  SetIf(j, "materialName", ev.material_name);
  SetIf(j, "body", ev.body);
  SetIf(j, "sources", ev.sources);
  if (ev.policy_reference) j["policyReference"] = ToJson(*ev.policy_reference);
  SetIf(j, "description", ev.description);
  SetIf(j, "annotations", ev.annotations);
  if (!ev.violations.empty()) {
    ordered_json vs = ordered_json::array();
    for (const auto& v : ev.violations) {
      ordered_json vj = {{"subject", v.subject}, {"message", v.message}};
      SetIf(vj, "suppress", v.suppress);
      vs.push_back(std::move(vj));
    }
    j["violations"] = std::move(vs);
  }
  SetIf(j, "with", ev.with);
  j["type"] = ev.type;
  j["skipped"] = ev.skipped;
  SetIf(j, "skipReasons", ev.skip_reasons);
  if (ev.group_reference) j["groupReference"] = ToJson(*ev.group_reference);
  SetIf(j, "requirements", ev.requirements);
  SetIf(j, "gate", ev.gate);
  return j;
}

ordered_json ToJson(const ProvenancePredicateV02& p) {
  const Metadata& m = p.metadata;
  ordered_json j = ordered_json::object();
  j["metadata"] = {
      {"name", m.name},
      {"project", m.project},
      {"projectVersion", m.project_version},
      {"projectVersionPrerelease", m.project_version_prerelease},
      {"team", m.team},
      {"initializedAt", m.initialized_at},
      {"finishedAt", m.finished_at},
      {"workflowRunID", m.workflow_run_id},
      {"workflowID", m.workflow_id},
      {"workflowName", m.workflow_name},
      {"organization", m.organization},
      {"contractName", m.contract_name},
      {"contractVersion", m.contract_version},
  };
  j["builder"] = {{"id", p.builder_id}};
  j["buildType"] = p.build_type;
  SetIf(j, "env", p.env);
  j["runnerType"] = p.runner_type;
  SetIf(j, "runnerURL", p.runner_url);
  SetIf(j, "annotations", p.annotations);
  SetIf(j, "runnerEnvironment", p.runner_environment);
  SetIf(j, "runnerAuthenticated", p.runner_authenticated);
  SetIf(j, "runnerWorkflowFilePath", p.runner_workflow_file_path);
  if (p.auth) {
    ordered_json a = {{"id", p.auth->id}, {"type", p.auth->type}};
    SetIf(a, "name", p.auth->name);
    SetIf(a, "subject", p.auth->subject);
    j["auth"] = std::move(a);
  }
  if (p.cas_backend) {
    j["casBackend"] = {{"casBackendID", p.cas_backend->cas_backend_id},
                       {"casBackendName", p.cas_backend->cas_backend_name},
                       {"fallback", p.cas_backend->fallback}};
  }
  if (!p.materials.empty()) {
    ordered_json ms = ordered_json::array();
    for (const auto& rd : p.materials) ms.push_back(ToJson(rd));
    j["materials"] = std::move(ms);
  }
  if (!p.policy_evaluations_ref && !p.policy_evaluations.empty()) {
    ordered_json groups = ordered_json::object();
    for (const auto& [key, evs] : p.policy_evaluations) {
      ordered_json list = ordered_json::array();
      for (const auto& ev : evs) list.push_back(ToJson(ev));
      groups[key] = std::move(list);
    }
    j["policyEvaluations"] = std::move(groups);
  }
  if (p.policy_evaluations_ref) {
    ordered_json r = ToJson(p.policy_evaluations_ref->descriptor);
    SetIf(r, "size", p.policy_evaluations_ref->size);
    j["policyEvaluationsRef"] = std::move(r);
  }
  j["policyHasViolations"] = p.policy_has_violations;
  j["policyEvaluationsCount"] = p.policy_evaluations_count;
  j["policyViolationsCount"] = p.policy_violations_count;
  SetIf(j, "policySkippedCount", p.policy_skipped_count);
  SetIf(j, "policyPassedCount", p.policy_passed_count);
  SetIf(j, "policySuppressedCount", p.policy_suppressed_count);
  SetIf(j, "policyHasGatedViolations", p.policy_has_gated_violations);
  SetIf(j, "policyHasGates", p.policy_has_gates);
  j["policyCheckBlockingStrategy"] = p.policy_check_blocking_strategy;
  j["policyBlockBypassEnabled"] = p.policy_block_bypass_enabled;
  j["policyAttBlocked"] = p.policy_att_blocked;
  SetIf(j, "signingCA", p.signing_ca);
  SetIf(j, "signingTSA", p.signing_tsa);
  return j;
}

base::Result<ResourceDescriptor> DescriptorFromProto(const qb::intoto::v1::ResourceDescriptor& rd) {
  ResourceDescriptor out;
  out.name = rd.name();
  out.uri = rd.uri();
  out.digest = SortedMap(rd.digest());
  out.content = rd.content();
  out.download_location = rd.download_location();
  out.media_type = rd.media_type();
  // The annotation map of the message has no order of its own.
  std::map<std::string, const google::protobuf::Value*> sorted;
  for (const auto& [k, v] : rd.annotations().fields()) sorted.emplace(k, &v);
  for (const auto& [k, v] : sorted) {
    out.annotations[k] = TRY(StructValueJson(*v));
  }
  return out;
}

base::Result<std::vector<ResourceDescriptor>> MaterialDescriptors(const av::Attestation& att,
                                                                  bool outputs_only) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : att.materials()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<ResourceDescriptor> out;
  for (const auto& key : keys) {
    const auto& material = att.materials().at(key);
    auto normalized = api::NormalizedOutput(&material);
    if (!normalized)
      return base::Fail(base::Wrap("error normalizing material", normalized.error()));
    if (outputs_only && !normalized->is_output) continue;
    auto rd = api::CraftingStateToIntotoDescriptor(material, key);
    if (!rd) return base::Fail(base::Wrap("rendering material", rd.error()));
    if (outputs_only && rd->digest().empty()) continue;
    auto converted = DescriptorFromProto(*rd);
    if (!converted) return base::Fail(base::Wrap("rendering material", converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

base::Result<ProvenancePredicateV02> PredicateFromAttestation(
    const av::Attestation& att, const BuilderInfo& builder,
    const std::optional<PolicyEvaluationsRef>& ref) {
  ProvenancePredicateV02 p;
  const auto& wf = att.workflow();
  p.metadata = Metadata{
      .name = wf.name(),
      .project = wf.project(),
      .project_version = wf.version().version(),
      .project_version_prerelease = wf.version().prerelease(),
      .team = wf.team(),
      .initialized_at = TimestampText(att.has_initialized_at() ? &att.initialized_at() : nullptr),
      .finished_at = TimestampText(att.has_finished_at() ? &att.finished_at() : nullptr),
      .workflow_run_id = wf.workflow_run_id(),
      .workflow_id = wf.workflow_id(),
      .workflow_name = wf.name(),
      .organization = wf.organization(),
      .contract_name = wf.contract_name(),
      .contract_version = wf.schema_revision(),
  };
  p.builder_id = BuilderID(builder.version, builder.digest);
  p.build_type = BuildTypeV02();
  p.env = SortedMap(att.env_vars());
  p.runner_type = api::EnumText(att.runner_type());
  p.runner_url = att.runner_url();
  p.annotations = SortedMap(att.annotations());
  p.runner_environment = att.runner_environment().environment();
  p.runner_authenticated = att.runner_environment().authenticated();
  p.runner_workflow_file_path = att.runner_environment().workflow_file_path();
  if (att.has_auth()) {
    p.auth = Auth{.id = att.auth().id(),
                  .type = api::EnumText(att.auth().type()),
                  .name = att.auth().name(),
                  .subject = att.auth().subject()};
  }
  if (att.has_cas_backend()) {
    p.cas_backend = CASBackend{.cas_backend_id = att.cas_backend().cas_backend_id(),
                               .cas_backend_name = att.cas_backend().cas_backend_name(),
                               .fallback = att.cas_backend().fallback()};
  }
  p.materials = TRY(MaterialDescriptors(att, /*outputs_only=*/false));

  bool has_gates = false;
  for (const auto& ev : att.policy_evaluations()) {
    int64_t suppressed = 0;
    int64_t unsuppressed = 0;
    for (const auto& v : ev.violations()) (v.suppress() ? suppressed : unsuppressed)++;
    PolicyEvaluation rendered = RenderEvaluation(ev);
    if (ev.gate()) has_gates = true;
    p.policy_suppressed_count += suppressed;
    if (unsuppressed == 0) {
      (ev.skipped() ? p.policy_skipped_count : p.policy_passed_count)++;
    } else {
      p.policy_has_violations = true;
      p.policy_violations_count += unsuppressed;
      if (ev.gate()) p.policy_has_gated_violations = true;
    }
    std::string key = ev.material_name().empty() ? std::string(kPolicyEvaluationsAttestationKey)
                                                 : ev.material_name();
    p.policy_evaluations[key].push_back(std::move(rendered));
    p.policy_evaluations_count++;
  }

  const bool block = att.block_on_policy_violation();
  const bool bypass = att.bypass_policy_check();
  p.policy_check_blocking_strategy = std::string(block ? kPolicyViolationBlockingStrategyEnforced
                                                       : kPolicyViolationBlockingStrategyAdvisory);
  p.policy_att_blocked =
      !bypass && (p.policy_has_gated_violations || (block && p.policy_has_violations));
  p.policy_has_gates = has_gates || block;
  p.policy_block_bypass_enabled = bypass;
  p.signing_ca = att.signing_options().signing_ca();
  p.signing_tsa = att.signing_options().timestamp_authority_url();
  p.policy_evaluations_ref = ref;
  return p;
}

}  // namespace qb::crafter
