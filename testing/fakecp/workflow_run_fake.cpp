// The workflow run service of the fake control plane: the runs that the
// attestation road records in the model, listed newest first with an opaque
// cursor, viewed with their stored attestation, and their progress.
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <map>
#include <set>

#include "api/document.h"
#include "base/json.h"
#include "crafter/predicate_reader.h"
#include "fakecp/admin_fake.h"
#include "sigstore/encoding.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

namespace {

// A violation's finding as the predicate writes it (protobuf JSON names).
void CopyFinding(const nlohmann::ordered_json& raw, pb::PolicyViolation* out) {
  if (!raw.is_object()) return;
  google::protobuf::util::JsonParseOptions po;
  po.ignore_unknown_fields = true;
  auto parse = [&](const char* key, google::protobuf::Message* m) {
    auto it = raw.find(key);
    if (it == raw.end() || !it->is_object()) return false;
    if (google::protobuf::util::JsonStringToMessage(it->dump(), m, po).ok()) return true;
    m->Clear();
    return false;
  };
  if (parse("vulnerability", out->mutable_vulnerability())) return;
  out->clear_finding();
  if (parse("sast", out->mutable_sast())) return;
  out->clear_finding();
  if (parse("licenseViolation", out->mutable_license_violation())) return;
  out->clear_finding();
}

}  // namespace

pb::AttestationItem AttestationItemOfBundle(const std::string& bundle, const std::string& digest) {
  pb::AttestationItem item;
  item.set_bundle(bundle);
  item.set_digest_in_cas_backend(digest);
  auto parsed = base::ParseJSON(bundle);
  if (!parsed || !parsed->is_object() || !parsed->contains("dsseEnvelope")) return item;
  const base::Json& env = (*parsed)["dsseEnvelope"];
  item.set_envelope(base::EncodeJSON(env));
  if (!env.is_object() || !env.contains("payload") || !env["payload"].is_string()) return item;
  auto payload = sigstore::Base64Decode(env["payload"].get<std::string>());
  if (!payload) return item;
  auto statement = base::ParseJSON(*payload);
  if (!statement || !statement->is_object() || !statement->contains("predicate")) return item;
  nlohmann::ordered_json pred_json = (*statement)["predicate"];
  auto pred = crafter::PredicateFromJson(pred_json);
  if (!pred) return item;
  for (const auto& m : crafter::GetMaterials(*pred)) {
    auto* out = item.add_materials();
    out->set_name(m.name);
    out->set_type(m.type);
    out->set_filename(m.filename);
    out->set_value(m.value);
    if (m.hash) out->set_hash(m.hash->algorithm + ":" + m.hash->hex);
    out->set_tag(m.tag);
    out->set_uploaded_to_cas(m.uploaded_to_cas);
    out->set_embedded_inline(m.embedded_inline);
    for (const auto& [k, v] : m.annotations) (*out->mutable_annotations())[k] = v;
  }
  for (const auto& [k, v] : pred->predicate.env) {
    auto* e = item.add_env_vars();
    e->set_name(k);
    e->set_value(v);
  }
  for (const auto& [k, v] : pred->predicate.annotations) (*item.mutable_annotations())[k] = v;
  // The reader keeps only subject, message and suppress of a violation; the
  // findings, when a predicate carries them, are read from its JSON.
  const nlohmann::ordered_json* raw_evals = nullptr;
  if (auto it = pred_json.find("policyEvaluations"); it != pred_json.end() && it->is_object())
    raw_evals = &*it;
  for (const auto& [key, evs] : pred->predicate.policy_evaluations) {
    auto& list = (*item.mutable_policy_evaluations())[key];
    const nlohmann::ordered_json* raw_list = nullptr;
    if (raw_evals)
      if (auto it = raw_evals->find(key); it != raw_evals->end() && it->is_array()) raw_list = &*it;
    for (size_t i = 0; i < evs.size(); ++i) {
      const auto& ev = evs[i];
      auto* e = list.add_evaluations();
      e->set_name(ev.name);
      e->set_material_name(ev.material_name);
      e->set_description(ev.description);
      e->set_type(ev.type);
      e->set_skipped(ev.skipped);
      e->set_gate(ev.gate);
      for (const auto& [k, v] : ev.annotations) (*e->mutable_annotations())[k] = v;
      for (const auto& [k, v] : ev.with) (*e->mutable_with())[k] = v;
      for (const auto& r : ev.skip_reasons) e->add_skip_reasons(r);
      if (ev.policy_reference) {
        auto* ref = e->mutable_policy_reference();
        ref->set_name(ev.policy_reference->name);
        ref->set_uri(ev.policy_reference->uri);
        for (const auto& [k, v] : ev.policy_reference->digest) (*ref->mutable_digest())[k] = v;
      }
      const nlohmann::ordered_json* raw_violations = nullptr;
      if (raw_list && i < raw_list->size() && (*raw_list)[i].is_object())
        if (auto it = (*raw_list)[i].find("violations");
            it != (*raw_list)[i].end() && it->is_array())
          raw_violations = &*it;
      for (size_t j = 0; j < ev.violations.size(); ++j) {
        const auto& v = ev.violations[j];
        auto* pv = e->add_violations();
        pv->set_subject(v.subject);
        pv->set_message(v.message);
        pv->set_suppress(v.suppress);
        if (raw_violations && j < raw_violations->size()) CopyFinding((*raw_violations)[j], pv);
      }
    }
  }
  if (const auto& ref = pred->predicate.policy_evaluations_ref) {
    // The fake does not read the bundle back from the CAS.
    auto* r = item.mutable_policy_evaluations_ref();
    if (auto d = ref->descriptor.digest.find("sha256"); d != ref->descriptor.digest.end())
      r->set_digest("sha256:" + d->second);
    r->set_size_bytes(crafter::GetSizeBytes(ref));
    r->set_media_type(ref->descriptor.media_type);
    r->set_reason(pb::PolicyEvaluationsRef::REASON_UNAVAILABLE);
  }
  auto st = crafter::GetPolicyEvaluationStatus(*pred);
  auto* ps = item.mutable_policy_evaluation_status();
  ps->set_strategy(st.strategy);
  ps->set_bypassed(st.bypassed);
  ps->set_blocked(st.blocked);
  ps->set_has_violations(st.has_violations);
  ps->set_has_gated_violations(st.has_gated_violations);
  auto* sum = ps->mutable_summary();
  sum->set_total(static_cast<int32_t>(st.evaluations_count));
  sum->set_passed(static_cast<int32_t>(st.passed_count));
  sum->set_skipped(static_cast<int32_t>(st.skipped_count));
  sum->set_violated(static_cast<int32_t>(st.violations_count));
  sum->set_suppressed(static_cast<int32_t>(st.suppressed_count));
  sum->set_has_gates(st.has_gates);
  sum->set_status(st.blocked                         ? pb::POLICY_STATUS_BLOCKED
                  : st.bypassed && st.has_violations ? pb::POLICY_STATUS_BYPASSED
                  : st.has_violations                ? pb::POLICY_STATUS_WARNING
                  : st.evaluations_count == 0        ? pb::POLICY_STATUS_NOT_APPLICABLE
                  : st.passed_count == 0             ? pb::POLICY_STATUS_SKIPPED
                                                     : pb::POLICY_STATUS_PASSED);
  return item;
}

namespace detail {

namespace {

constexpr const char* kMaterialKeyPrefix = "quillbeam.material.";

bool HasViolations(const FakeRun& r) {
  return r.attestation && r.attestation->policy_evaluation_status().has_violations();
}

// The contract's materials of the run's workflow, with their status read
// from the material events recorded so far.
pb::WorkflowRunProgress ProgressOf(const Model& m, const FakeRun& r) {
  pb::WorkflowRunProgress p;
  const FakeWorkflow* w = nullptr;
  for (const auto& x : m.workflows)
    if (x.id == r.workflow_id) w = &x;
  workflowcontract::v1::CraftingSchema schema;
  if (w && !w->contract_body.empty()) {
    auto json =
        api::LoadJSONBytes(w->contract_body, w->contract_body.find('{') == 0 ? ".json" : ".yaml");
    google::protobuf::util::JsonParseOptions po;
    po.ignore_unknown_fields = true;
    if (json) (void)google::protobuf::util::JsonStringToMessage(*json, &schema, po);
  }
  std::set<std::string> in_contract;
  auto status_of = [&](pb::WorkflowRunProgress::Material* mp, const std::string& name) {
    mp->set_status(pb::WorkflowRunProgress::STATUS_MISSING);
    for (const auto& ev : r.events) {
      if (ev.type() != pb::WorkflowRunEvent::TYPE_MATERIAL || ev.key() != kMaterialKeyPrefix + name)
        continue;
      if (ev.status() == pb::WorkflowRunEvent::STATUS_SUCCEEDED) {
        mp->set_status(pb::WorkflowRunProgress::STATUS_PROVIDED);
        if (ev.has_material()) {
          mp->set_value(ev.material().value());
          if (ev.material().has_policies()) *mp->mutable_policies() = ev.material().policies();
        }
      } else if (ev.status() == pb::WorkflowRunEvent::STATUS_FAILED) {
        mp->set_failed_attempts(mp->failed_attempts() + 1);
        mp->set_last_error(ev.message());
        if (mp->status() != pb::WorkflowRunProgress::STATUS_PROVIDED)
          mp->set_status(pb::WorkflowRunProgress::STATUS_FAILED);
      }
    }
  };
  // A group is met by any one of its materials.
  std::map<std::string, bool> groups;
  for (const auto& cm : schema.materials()) {
    auto* mp = p.add_materials();
    mp->set_name(cm.name());
    in_contract.insert(cm.name());
    mp->set_material_type(
        workflowcontract::v1::CraftingSchema::Material::MaterialType_Name(cm.type()));
    mp->set_requirement(!cm.group().empty() ? pb::WorkflowRunProgress::REQUIREMENT_ONE_OF_GROUP
                        : cm.optional()     ? pb::WorkflowRunProgress::REQUIREMENT_OPTIONAL
                                            : pb::WorkflowRunProgress::REQUIREMENT_REQUIRED);
    mp->set_group(cm.group());
    status_of(mp, cm.name());
    bool provided = mp->status() == pb::WorkflowRunProgress::STATUS_PROVIDED;
    if (!cm.group().empty()) {
      groups[cm.group()] |= provided;
    } else if (!cm.optional()) {
      p.set_required_total(p.required_total() + 1);
      if (provided) p.set_required_provided(p.required_provided() + 1);
    }
  }
  for (const auto& [_, provided] : groups) {
    p.set_required_total(p.required_total() + 1);
    if (provided) p.set_required_provided(p.required_provided() + 1);
  }
  // Materials added beyond the contract, in the order they came.
  for (const auto& ev : r.events) {
    if (ev.type() != pb::WorkflowRunEvent::TYPE_MATERIAL || !ev.has_material()) continue;
    const std::string& name = ev.material().name();
    if (name.empty() || !in_contract.insert(name).second) continue;
    auto* mp = p.add_materials();
    mp->set_name(name);
    mp->set_material_type(ev.material().material_type());
    mp->set_requirement(pb::WorkflowRunProgress::REQUIREMENT_NOT_IN_CONTRACT);
    status_of(mp, name);
  }
  for (const auto& ev : r.events)
    if (ev.key() == "quillbeam.attestation" && ev.has_attestation() &&
        ev.attestation().has_policies())
      *p.mutable_attestation_policies() = ev.attestation().policies();
  return p;
}

}  // namespace

void InstallWorkflowRunService(FakeServer& cp, std::shared_ptr<Model> model) {
  const std::string s = "/controlplane.v1.WorkflowRunService/";
  Serve<pb::WorkflowRunServiceListRequest, pb::WorkflowRunServiceListResponse>(
      cp, model, s + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        int32_t limit = req.pagination().limit() == 0 ? 10 : req.pagination().limit();
        // Newest first; the cursor is the position after the last one sent.
        std::vector<const FakeRun*> mine;
        for (const auto& r : m.runs) {
          if (r.org_id != c.org_id) continue;
          if (!req.workflow_name().empty() && r.workflow_name != req.workflow_name()) continue;
          if (!req.project_name().empty() && r.project_name != req.project_name()) continue;
          if (!req.project_version_name().empty() &&
              r.project_version != req.project_version_name())
            continue;
          if (req.status() != pb::RUN_STATUS_UNSPECIFIED && r.status != req.status()) continue;
          if (req.policy_violations() == pb::POLICY_VIOLATIONS_FILTER_WITH_VIOLATIONS &&
              !HasViolations(r))
            continue;
          if (req.policy_violations() == pb::POLICY_VIOLATIONS_FILTER_WITHOUT_VIOLATIONS &&
              HasViolations(r))
            continue;
          mine.push_back(&r);
        }
        std::stable_sort(mine.begin(), mine.end(), [](const FakeRun* a, const FakeRun* b) {
          return a->created_at > b->created_at;
        });
        size_t start = 0;
        if (!req.pagination().cursor().empty()) {
          auto raw = sigstore::Base64Decode(req.pagination().cursor());
          if (!raw || raw->empty() || raw->find_first_not_of("0123456789") != std::string::npos)
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid cursor");
          start = std::stoul(raw->substr(0, 9));
        }
        size_t end = std::min(mine.size(), start + static_cast<size_t>(limit));
        for (size_t i = start; i < end; ++i) *resp->add_result() = m.RunMessage(*mine[i], true);
        if (end < mine.size())
          resp->mutable_pagination()->set_next_cursor(sigstore::Base64Encode(std::to_string(end)));
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowRunServiceViewRequest, pb::WorkflowRunServiceViewResponse>(
      cp, model, s + "View", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        for (const auto& r : m.runs) {
          if (r.org_id != c.org_id) continue;
          bool match = req.ref_case() == pb::WorkflowRunServiceViewRequest::kDigest
                           ? r.attestation && r.attestation->digest_in_cas_backend() == req.digest()
                           : r.id == req.id();
          if (!match) continue;
          auto* out = resp->mutable_result();
          *out->mutable_workflow_run() = m.RunMessage(r, true);
          if (r.attestation) *out->mutable_attestation() = *r.attestation;
          if (FakeOrg* o = m.OrgByID(r.org_id)) out->set_org_name(o->item.name());
          return grpc::Status::OK;
        }
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "workflow run not found");
      });
  Serve<pb::WorkflowRunServiceGetProgressRequest, pb::WorkflowRunServiceGetProgressResponse>(
      cp, model, s + "GetProgress", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        if (m.run_progress_unimplemented)
          return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake: no run progress");
        for (const auto& r : m.runs) {
          if (r.org_id != c.org_id || r.id != req.workflow_run_id()) continue;
          for (const auto& ev : r.events) *resp->add_events() = ev;
          if (r.status == pb::RUN_STATUS_INITIALIZED)
            *resp->mutable_progress() = r.progress ? *r.progress : ProgressOf(m, r);
          return grpc::Status::OK;
        }
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "workflow run not found");
      });
}

}  // namespace detail
}  // namespace qb::fakecp
