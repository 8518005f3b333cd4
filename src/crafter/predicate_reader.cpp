/*
 * Turns a stored predicate's JSON into the structs of predicate.h and derives material and policy
 * views from them. Scalar fields are read leniently, so a missing or wrongly typed one becomes an
 * empty text, false or 0, while a broken descriptor or evaluation group fails the whole read.
 * PredicateFromJson comes first; GetMaterials and GetPolicyEvaluationStatus then work on its
 * result without touching the JSON again. Evaluations from the two key spellings stay in separate
 * maps until the status is computed, which is where one of them is chosen.
 */
#include "crafter/predicate_reader.h"

#include "base/gotext.h"
#include "sigstore/encoding.h"

namespace qb::crafter {
namespace {

using nlohmann::ordered_json;

// A missing key, null and a value of another type all read as empty text, so callers can't tell
// them from a stored "". The type check comes before get because get throws on a mismatch.
std::string Str(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Bool(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Accepts integers and floats; a fraction is cut towards zero, so 3.9 reads as 3. Negative values
// pass through unchanged.
int64_t Int(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return static_cast<int64_t>(it->get<double>());
}

// Entries whose value is not text are dropped one by one instead of failing the map: {"a": "x",
// "b": 1} gives only "a".
std::map<std::string, std::string> TextMap(const ordered_json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (e->is_string()) out[e.key()] = e->get<std::string>();
  }
  return out;
}

std::vector<std::string> TextList(const ordered_json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Fails only when the value is not an object or its content is not decodable base64. The other
// keys fall back to empty.
base::Result<ResourceDescriptor> DescriptorFromJson(const ordered_json& j) {
  if (!j.is_object()) return base::Fail("resource descriptor is not an object");
  ResourceDescriptor rd;
  rd.name = Str(j, "name");
  rd.uri = Str(j, "uri");
  rd.digest = TextMap(j, "digest");
  // Content is held as raw bytes from here on, so NormalizeMaterial can hand it out as a value
  // directly. Absent or empty content skips the decoder.
  if (std::string content = Str(j, "content"); !content.empty()) {
    rd.content = TRY_WRAP("decoding content", sigstore::Base64Decode(content));
  }
  rd.download_location = Str(j, "download_location");
  rd.media_type = Str(j, "media_type");
  // Annotations keep their JSON types, because TrueFlag must later tell the boolean true from the
  // text "true".
  if (auto a = j.find("annotations"); a != j.end() && a->is_object()) rd.annotations = *a;
  return rd;
}

// Reads a map of group name to evaluation list. An absent or null key is an empty map, but a wrong
// shape at the map, list or evaluation level is an error, unlike the fields inside an evaluation.
base::Result<std::map<std::string, std::vector<PolicyEvaluation>>> EvaluationsFromJson(
    const ordered_json& j, const char* key) {
  std::map<std::string, std::vector<PolicyEvaluation>> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) return base::Failf("{} is not an object", key);
  for (auto group = it->begin(); group != it->end(); ++group) {
    if (!group->is_array()) return base::Failf("{}.{} is not a list", key, group.key());
    // The entry is created before the loop, so a group with an empty list still appears in the
    // map. That makes the map non-empty, which counts when GetPolicyEvaluationStatus picks between
    // the two maps.
    auto& list = out[group.key()];
    for (const auto& ev : *group) {
      if (!ev.is_object())
        return base::Failf("{}.{} holds a value that is not an object", key, group.key());
      PolicyEvaluation e;
      e.name = Str(ev, "name");
      e.material_name = Str(ev, "materialName");
      e.body = Str(ev, "body");
      e.sources = TextList(ev, "sources");
      e.description = Str(ev, "description");
      e.annotations = TextMap(ev, "annotations");
      if (auto vs = ev.find("violations"); vs != ev.end() && vs->is_array()) {
        for (const auto& v : *vs) {
          if (!v.is_object()) continue;
          e.violations.push_back({Str(v, "subject"), Str(v, "message"), Bool(v, "suppress")});
        }
      }
      e.with = TextMap(ev, "with");
      e.type = Str(ev, "type");
      e.skipped = Bool(ev, "skipped");
      e.skip_reasons = TextList(ev, "skipReasons");
      e.requirements = TextList(ev, "requirements");
      e.gate = Bool(ev, "gate");
      // A reference that is not an object is ignored, yet one that is an object with undecodable
      // content fails the whole predicate.
      if (auto r = ev.find("policyReference"); r != ev.end() && r->is_object()) {
        e.policy_reference = TRY(DescriptorFromJson(*r));
      }
      if (auto r = ev.find("groupReference"); r != ev.end() && r->is_object()) {
        e.group_reference = TRY(DescriptorFromJson(*r));
      }
      list.push_back(std::move(e));
    }
  }
  return out;
}

// Points into the descriptor's own annotations, so the result is valid only while they stay alive
// and unchanged. A key holding JSON null still gives a non-null pointer, hence counts as present.
const ordered_json* Annotation(const ResourceDescriptor& rd, const char* key) {
  if (!rd.annotations.is_object()) return nullptr;
  auto it = rd.annotations.find(key);
  return it == rd.annotations.end() ? nullptr : &*it;
}

std::string NonEmptyText(const ResourceDescriptor& rd, const char* key) {
  const ordered_json* v = Annotation(rd, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only the JSON boolean true counts; the text "true" and the number 1 read as false.
bool TrueFlag(const ResourceDescriptor& rd, const char* key) {
  const ordered_json* v = Annotation(rd, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::string AnnotationText(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) return v.get<std::string>();
  // Integers go through double as well, so 1234567 gets the same exponent form as a float would.
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    return base::FormatFloat(v.get<double>());
  }
  if (v.is_object() || v.is_array()) return v.dump();
  return "";
}

base::Result<ReadPredicate> PredicateFromJson(const ordered_json& j) {
  if (!j.is_object()) return base::Fail("predicate is not a JSON object");
  ReadPredicate out;
  // An alias into the result: filling p fills out.predicate, which is returned at the end.
  ProvenancePredicateV02& p = out.predicate;
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) {
    p.metadata.name = Str(*m, "name");
    p.metadata.project = Str(*m, "project");
    p.metadata.project_version = Str(*m, "projectVersion");
    p.metadata.project_version_prerelease = Bool(*m, "projectVersionPrerelease");
    p.metadata.team = Str(*m, "team");
    p.metadata.initialized_at = Str(*m, "initializedAt");
    p.metadata.finished_at = Str(*m, "finishedAt");
    p.metadata.workflow_run_id = Str(*m, "workflowRunID");
    p.metadata.workflow_id = Str(*m, "workflowID");
    p.metadata.workflow_name = Str(*m, "workflowName");
    p.metadata.organization = Str(*m, "organization");
    p.metadata.contract_name = Str(*m, "contractName");
    p.metadata.contract_version = Str(*m, "contractVersion");
  }
  if (auto b = j.find("builder"); b != j.end() && b->is_object()) p.builder_id = Str(*b, "id");
  p.build_type = Str(j, "buildType");
  p.env = TextMap(j, "env");
  p.runner_type = Str(j, "runnerType");
  p.runner_url = Str(j, "runnerURL");
  p.annotations = TextMap(j, "annotations");
  p.runner_environment = Str(j, "runnerEnvironment");
  p.runner_authenticated = Bool(j, "runnerAuthenticated");
  p.runner_workflow_file_path = Str(j, "runnerWorkflowFilePath");
  // One unreadable descriptor fails the whole predicate here, whereas GetMaterials later just
  // leaves out those that decode but don't normalise.
  if (auto ms = j.find("materials"); ms != j.end() && ms->is_array()) {
    for (const auto& m : *ms)
      p.materials.push_back(TRY_WRAP("reading material", DescriptorFromJson(m)));
  }
  p.policy_evaluations = TRY(EvaluationsFromJson(j, "policyEvaluations"));
  out.legacy_policy_evaluations = TRY(EvaluationsFromJson(j, "policy_evaluations"));
  if (auto r = j.find("policyEvaluationsRef"); r != j.end() && r->is_object()) {
    PolicyEvaluationsRef ref;
    ref.descriptor = TRY(DescriptorFromJson(*r));
    // The size sits beside the descriptor's keys in the same object, not in a nested one. It may
    // be negative here; GetSizeBytes turns that into 0.
    ref.size = Int(*r, "size");
    p.policy_evaluations_ref = std::move(ref);
  }
  p.policy_has_violations = Bool(j, "policyHasViolations");
  p.policy_evaluations_count = Int(j, "policyEvaluationsCount");
  p.policy_violations_count = Int(j, "policyViolationsCount");
  p.policy_skipped_count = Int(j, "policySkippedCount");
  p.policy_passed_count = Int(j, "policyPassedCount");
  p.policy_suppressed_count = Int(j, "policySuppressedCount");
  p.policy_has_gated_violations = Bool(j, "policyHasGatedViolations");
  p.policy_has_gates = Bool(j, "policyHasGates");
  p.policy_check_blocking_strategy = Str(j, "policyCheckBlockingStrategy");
  p.policy_block_bypass_enabled = Bool(j, "policyBlockBypassEnabled");
  p.policy_att_blocked = Bool(j, "policyAttBlocked");
  p.signing_ca = Str(j, "signingCA");
  p.signing_tsa = Str(j, "signingTSA");
  return out;
}

// Copies all annotations as text, then fills the rest depending on the type. Text materials take
// their value from the content; the others need a sha256 digest and a descriptor name.
base::Result<NormalizedMaterial> NormalizeMaterial(const ResourceDescriptor& rd) {
  NormalizedMaterial m;
  if (rd.annotations.is_object()) {
    for (auto it = rd.annotations.begin(); it != rd.annotations.end(); ++it) {
      m.annotations[it.key()] = AnnotationText(*it);
    }
  }
  // Presence is tested on the raw annotations because operator[] on the text map would insert a
  // missing key as empty text and hide its absence.
  if (!Annotation(rd, "quillbeam.material.type")) return base::Fail("material type not found");
  // A number reads as its text ("3"), which is never "STRING".
  m.type = m.annotations["quillbeam.material.type"];
  if (!Annotation(rd, "quillbeam.material.name")) return base::Fail("material name not found");
  m.name = m.annotations["quillbeam.material.name"];

  auto sha = rd.digest.find("sha256");
  // For text the digest is optional, and the early return leaves filename, tag, storage flags and
  // source component at their defaults.
  if (m.type == "STRING") {
    if (rd.content.empty()) return base::Fail("material content not found");
    m.value = rd.content;
    if (sha != rd.digest.end()) m.hash = MaterialHash{"sha256", sha->second};
    return m;
  }
  if (sha == rd.digest.end()) return base::Fail("material digest not found");
  m.hash = MaterialHash{"sha256", sha->second};
  // Same message as for a missing name annotation, but here it is the descriptor's own name that
  // is empty.
  if (rd.name.empty()) return base::Fail("material name not found");
  m.value = rd.name;

  m.uploaded_to_cas = TrueFlag(rd, "quillbeam.material.cas");
  m.embedded_inline = TrueFlag(rd, "quillbeam.material.cas.inline");
  m.tag = NonEmptyText(rd, "quillbeam.material.image.tag");
  // The component's name decides whether the record exists; its type and version may be empty.
  if (std::string component = NonEmptyText(rd, "quillbeam.material.sbom.main_component.name");
      !component.empty()) {
    m.referenced_source_component =
        SourceComponent{NonEmptyText(rd, "quillbeam.material.sbom.main_component.type"), component,
                        NonEmptyText(rd, "quillbeam.material.sbom.main_component.version")};
  }
  // For a stored or inlined file the descriptor name is the filename, not the value. With name
  // "a.txt" and content "hi", inline gives value "hi", CAS alone gives an empty value, and neither
  // flag leaves value "a.txt" with no filename. When both flags are set, the inline content is
  // used.
  if (m.embedded_inline || m.uploaded_to_cas) {
    m.filename = rd.name;
    m.value.clear();
    if (m.embedded_inline) m.value = rd.content;
  }
  return m;
}

std::vector<NormalizedMaterial> GetMaterials(const ReadPredicate& p) {
  std::vector<NormalizedMaterial> out;
  for (const auto& rd : p.predicate.materials) {
    if (auto m = NormalizeMaterial(rd)) out.push_back(std::move(*m));
  }
  return out;
}

// Starts from the stored figures and walks the evaluations only when the skipped and passed counts
// look absent or the gates flag is off.
PolicyEvaluationStatus GetPolicyEvaluationStatus(const ReadPredicate& read) {
  const ProvenancePredicateV02& p = read.predicate;
  PolicyEvaluationStatus s;
  s.skipped_count = p.policy_skipped_count;
  s.passed_count = p.policy_passed_count;
  s.has_gates = p.policy_has_gates;
  // Both counts at zero with a positive total can mean that they were never written. A predicate
  // whose evaluations all have violations also lands here, and the recount then gives zeros again.
  bool recount =
      p.policy_skipped_count == 0 && p.policy_passed_count == 0 && p.policy_evaluations_count > 0;
  if (recount || !p.policy_has_gates) {
    const auto& evaluations =
        p.policy_evaluations.empty() ? read.legacy_policy_evaluations : p.policy_evaluations;
    int64_t skipped = 0;
    int64_t passed = 0;
    bool gate_found = false;
    for (const auto& [key, list] : evaluations) {
      for (const auto& ev : list) {
        // Checked before the violations test, so a gate that was violated is still found.
        if (ev.gate) gate_found = true;
        // An evaluation with violations is neither skipped nor passed. With one violated, one
        // skipped and one plain evaluation, the recount gives skipped 1 and passed 1.
        if (!ev.violations.empty()) continue;
        (ev.skipped ? skipped : passed)++;
      }
    }
    // The walk may have run only to look for gates, in which case the stored counts must stand.
    if (recount) {
      s.skipped_count = skipped;
      s.passed_count = passed;
    }
    if (gate_found) s.has_gates = true;
  }
  // An enforced strategy implies gates even when no evaluation is marked as one.
  if (!s.has_gates &&
      p.policy_check_blocking_strategy == kPolicyViolationBlockingStrategyEnforced) {
    s.has_gates = true;
  }
  s.strategy = p.policy_check_blocking_strategy;
  s.bypassed = p.policy_block_bypass_enabled;
  s.blocked = p.policy_att_blocked;
  s.has_violations = p.policy_has_violations;
  s.has_gated_violations = p.policy_has_gated_violations;
  s.evaluations_count = p.policy_evaluations_count;
  s.violations_count = p.policy_violations_count;
  s.suppressed_count = p.policy_suppressed_count;
  return s;
}

std::pair<std::optional<PolicyEvaluationStatus>, bool> Enforced(
    const std::optional<PolicyEvaluationStatus>& status) {
  if (!status || status->strategy == kPolicyViolationBlockingStrategyEnforced) {
    return {status, false};
  }
  // Only the strategy and the gates flag change; blocked, has_gated_violations and the counts keep
  // the values of the input.
  PolicyEvaluationStatus copy = *status;
  copy.strategy = std::string(kPolicyViolationBlockingStrategyEnforced);
  copy.has_gates = true;
  return {copy, true};
}

int64_t GetSizeBytes(const std::optional<PolicyEvaluationsRef>& ref) {
  if (!ref || ref->size < 0) return 0;
  return ref->size;
}

}  // namespace qb::crafter
