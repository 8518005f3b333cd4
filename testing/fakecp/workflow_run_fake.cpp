// The workflow run service of the fake control plane: the runs that the
// attestation road records in the model, listed newest first with an opaque
// cursor, viewed with their stored attestation, and their progress.
#include <google/protobuf/util/json_util.h>

#include <algorithm>

#include "api/document.h"
#include "base/json.h"
#include "crafter/predicate_reader.h"
#include "fakecp/admin_fake.h"
#include "sigstore/encoding.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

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
  for (const auto& [key, evs] : pred->predicate.policy_evaluations) {
    auto& list = (*item.mutable_policy_evaluations())[key];
    for (const auto& ev : evs) {
      auto* e = list.add_evaluations();
      e->set_name(ev.name);
      e->set_material_name(ev.material_name);
      e->set_description(ev.description);
      e->set_type(ev.type);
      e->set_skipped(ev.skipped);
      e->set_gate(ev.gate);
      for (const auto& r : ev.skip_reasons) e->add_skip_reasons(r);
      for (const auto& v : ev.violations) {
        auto* pv = e->add_violations();
        pv->set_subject(v.subject);
        pv->set_message(v.message);
        pv->set_suppress(v.suppress);
      }
    }
  }
  auto st = crafter::GetPolicyEvaluationStatus(*pred);
  auto* ps = item.mutable_policy_evaluation_status();
  ps->set_strategy(st.strategy);
  ps->set_bypassed(st.bypassed);
  ps->set_blocked(st.blocked);
  ps->set_has_violations(st.has_violations);
  ps->set_has_gated_violations(st.has_gated_violations);
  return item;
}

namespace detail {

namespace {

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
    auto json = api::LoadJSONBytes(w->contract_body, w->contract_body.find('{') == 0 ? ".json" : ".yaml");
    google::protobuf::util::JsonParseOptions po;
    po.ignore_unknown_fields = true;
    if (json) (void)google::protobuf::util::JsonStringToMessage(*json, &schema, po);
  }
  for (const auto& cm : schema.materials()) {
    auto* mp = p.add_materials();
    mp->set_name(cm.name());
    mp->set_material_type(workflowcontract::v1::CraftingSchema::Material::MaterialType_Name(cm.type()));
    mp->set_requirement(cm.optional() ? pb::WorkflowRunProgress::REQUIREMENT_OPTIONAL
                                      : pb::WorkflowRunProgress::REQUIREMENT_REQUIRED);
    mp->set_status(pb::WorkflowRunProgress::STATUS_MISSING);
    for (const auto& ev : r.events) {
      if (ev.type() != pb::WorkflowRunEvent::TYPE_MATERIAL || ev.key() != cm.name()) continue;
      if (ev.status() == pb::WorkflowRunEvent::STATUS_SUCCEEDED) {
        mp->set_status(pb::WorkflowRunProgress::STATUS_PROVIDED);
      } else if (ev.status() == pb::WorkflowRunEvent::STATUS_FAILED) {
        mp->set_failed_attempts(mp->failed_attempts() + 1);
        mp->set_last_error(ev.message());
        if (mp->status() != pb::WorkflowRunProgress::STATUS_PROVIDED)
          mp->set_status(pb::WorkflowRunProgress::STATUS_FAILED);
      }
    }
    if (!cm.optional()) {
      p.set_required_total(p.required_total() + 1);
      if (mp->status() == pb::WorkflowRunProgress::STATUS_PROVIDED)
        p.set_required_provided(p.required_provided() + 1);
    }
  }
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
          if (!req.project_version_name().empty() && r.project_version != req.project_version_name())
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
          if (r.status == pb::RUN_STATUS_INITIALIZED) *resp->mutable_progress() = ProgressOf(m, r);
          return grpc::Status::OK;
        }
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "workflow run not found");
      });
}

}  // namespace detail
}  // namespace qb::fakecp
