// The workflow run service of the fake control plane: the runs that the
// attestation road records in the model, listed newest first with an opaque
// cursor, viewed with their stored attestation, and their progress.
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <map>
#include <set>

#include "api/document.h"
#include "base/gotext.h"
#include "base/json.h"
#include "fakecp/admin_fake.h"
#include "sigstore/encoding.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

namespace {

using nlohmann::ordered_json;

// The fake reads what it needs of a pushed statement itself, as the control
// plane does, rather than through the client's own predicate reader: a
// fault in how the client writes or reads a predicate then shows as a
// difference between the two instead of being shared by both.

std::string StatementText(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

int64_t Count(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return static_cast<int64_t>(it->get<double>());
}

// The members of an object member that are texts, by name; others are
// left out.
std::map<std::string, std::string> Texts(const ordered_json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e)
    if (e->is_string()) out[e.key()] = e->get<std::string>();
  return out;
}

// Entries go into the message's maps in name order: the order a map is
// filled in is the order it is sent in, and the commands print maps in the
// order they arrive.
template <typename From, typename To>
void Fill(const From& from, To* to) {
  for (const auto& [k, v] : from) (*to)[k] = v;
}

// A resource descriptor's base64 content; false when it does not decode,
// which makes the whole predicate unreadable.
bool DescriptorContent(const ordered_json& rd, std::string* content) {
  content->clear();
  std::string text = StatementText(rd, "content");
  if (text.empty()) return true;
  auto decoded = sigstore::Base64Decode(text);
  if (!decoded) return false;
  *content = std::move(*decoded);
  return true;
}

// An annotation value as the control plane shows it: booleans as
// "true"/"false", numbers in their shortest form, objects and lists as JSON.
std::string AnnotationValue(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return base::FormatFloat(v.get<double>());
  if (v.is_object() || v.is_array()) return v.dump();
  return "";
}

// A violation's finding as the predicate writes it (protobuf JSON names).
void CopyFinding(const ordered_json& raw, pb::PolicyViolation* out) {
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

// A material descriptor as the run's item lists it; false for one that
// lacks its type, name, content or digest, which the item leaves out.
bool MaterialOf(const ordered_json& rd, const std::string& content,
                pb::AttestationItem::Material* out) {
  const ordered_json* annotations = nullptr;
  if (auto a = rd.find("annotations"); a != rd.end() && a->is_object()) annotations = &*a;
  auto annotation = [&](const char* key) -> const ordered_json* {
    if (!annotations) return nullptr;
    auto it = annotations->find(key);
    return it == annotations->end() ? nullptr : &*it;
  };
  auto annotation_text = [&](const char* key) {
    const ordered_json* v = annotation(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto annotation_flag = [&](const char* key) {
    const ordered_json* v = annotation(key);
    return v && v->is_boolean() && v->get<bool>();
  };
  const ordered_json* type = annotation("quillbeam.material.type");
  const ordered_json* name = annotation("quillbeam.material.name");
  if (!type || !name) return false;
  std::map<std::string, std::string> digest = Texts(rd, "digest");
  auto sha = digest.find("sha256");
  out->set_type(AnnotationValue(*type));
  out->set_name(AnnotationValue(*name));
  if (sha != digest.end()) out->set_hash("sha256:" + sha->second);
  if (out->type() == "STRING") {
    if (content.empty()) return false;
    out->set_value(content);
  } else {
    std::string file = StatementText(rd, "name");
    if (sha == digest.end() || file.empty()) return false;
    out->set_value(file);
    out->set_uploaded_to_cas(annotation_flag("quillbeam.material.cas"));
    out->set_embedded_inline(annotation_flag("quillbeam.material.cas.inline"));
    out->set_tag(annotation_text("quillbeam.material.image.tag"));
    if (out->embedded_inline() || out->uploaded_to_cas()) {
      out->set_filename(file);
      out->set_value(out->embedded_inline() ? content : "");
    }
  }
  std::map<std::string, std::string> shown;
  if (annotations)
    for (auto it = annotations->begin(); it != annotations->end(); ++it)
      shown[it.key()] = AnnotationValue(*it);
  Fill(shown, out->mutable_annotations());
  return true;
}

// The evaluations under `key`, by group; false when they are not the
// object of lists of objects the predicate writes.
using Evaluations = std::map<std::string, pb::PolicyEvaluations>;

bool ReadEvaluations(const ordered_json& pred, const char* key, Evaluations* out) {
  auto it = pred.find(key);
  if (it == pred.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (auto group = it->begin(); group != it->end(); ++group) {
    if (!group->is_array()) return false;
    auto& list = (*out)[group.key()];
    for (const auto& ev : *group) {
      if (!ev.is_object()) return false;
      auto* e = list.add_evaluations();
      e->set_name(StatementText(ev, "name"));
      e->set_material_name(StatementText(ev, "materialName"));
      e->set_description(StatementText(ev, "description"));
      e->set_type(StatementText(ev, "type"));
      e->set_skipped(Flag(ev, "skipped"));
      e->set_gate(Flag(ev, "gate"));
      Fill(Texts(ev, "annotations"), e->mutable_annotations());
      Fill(Texts(ev, "with"), e->mutable_with());
      if (auto r = ev.find("skipReasons"); r != ev.end() && r->is_array())
        for (const auto& reason : *r)
          if (reason.is_string()) e->add_skip_reasons(reason.get<std::string>());
      std::string content;
      for (const char* ref_key : {"policyReference", "groupReference"}) {
        auto r = ev.find(ref_key);
        if (r == ev.end() || !r->is_object()) continue;
        if (!DescriptorContent(*r, &content)) return false;
        if (std::string_view(ref_key) != "policyReference") continue;
        auto* ref = e->mutable_policy_reference();
        ref->set_name(StatementText(*r, "name"));
        ref->set_uri(StatementText(*r, "uri"));
        Fill(Texts(*r, "digest"), ref->mutable_digest());
      }
      if (auto vs = ev.find("violations"); vs != ev.end() && vs->is_array()) {
        for (const auto& v : *vs) {
          if (!v.is_object()) continue;
          auto* pv = e->add_violations();
          pv->set_subject(StatementText(v, "subject"));
          pv->set_message(StatementText(v, "message"));
          pv->set_suppress(Flag(v, "suppress"));
          CopyFinding(v, pv);
        }
      }
    }
  }
  return true;
}

// The policy status the control plane derives from the predicate's
// counters; predicates written before the skipped and passed counts
// existed have them recounted from the evaluations.
void SetPolicyStatus(const ordered_json& pred, const Evaluations& evaluations,
                     pb::AttestationItem::PolicyEvaluationStatus* ps) {
  int64_t total = Count(pred, "policyEvaluationsCount");
  int64_t skipped = Count(pred, "policySkippedCount");
  int64_t passed = Count(pred, "policyPassedCount");
  bool has_gates = Flag(pred, "policyHasGates");
  std::string strategy = StatementText(pred, "policyCheckBlockingStrategy");
  bool recount = skipped == 0 && passed == 0 && total > 0;
  if (recount || !has_gates) {
    int64_t counted_skipped = 0, counted_passed = 0;
    bool gate_found = false;
    for (const auto& [key, list] : evaluations) {
      for (const auto& ev : list.evaluations()) {
        if (ev.gate()) gate_found = true;
        if (ev.violations_size() > 0) continue;
        (ev.skipped() ? counted_skipped : counted_passed)++;
      }
    }
    if (recount) {
      skipped = counted_skipped;
      passed = counted_passed;
    }
    if (gate_found) has_gates = true;
  }
  if (strategy == "ENFORCED") has_gates = true;
  bool bypassed = Flag(pred, "policyBlockBypassEnabled");
  bool blocked = Flag(pred, "policyAttBlocked");
  bool has_violations = Flag(pred, "policyHasViolations");
  ps->set_strategy(strategy);
  ps->set_bypassed(bypassed);
  ps->set_blocked(blocked);
  ps->set_has_violations(has_violations);
  ps->set_has_gated_violations(Flag(pred, "policyHasGatedViolations"));
  auto* sum = ps->mutable_summary();
  sum->set_total(static_cast<int32_t>(total));
  sum->set_passed(static_cast<int32_t>(passed));
  sum->set_skipped(static_cast<int32_t>(skipped));
  sum->set_violated(static_cast<int32_t>(Count(pred, "policyViolationsCount")));
  sum->set_suppressed(static_cast<int32_t>(Count(pred, "policySuppressedCount")));
  sum->set_has_gates(has_gates);
  sum->set_status(blocked                      ? pb::POLICY_STATUS_BLOCKED
                  : bypassed && has_violations ? pb::POLICY_STATUS_BYPASSED
                  : has_violations             ? pb::POLICY_STATUS_WARNING
                  : total == 0                 ? pb::POLICY_STATUS_NOT_APPLICABLE
                  : passed == 0                ? pb::POLICY_STATUS_SKIPPED
                                               : pb::POLICY_STATUS_PASSED);
}

// Fills `item` from the predicate; false when the predicate is not one
// (a member of the wrong shape, content that is not base64), which leaves
// the item with its bundle and envelope alone.
bool ReadPredicate(const ordered_json& pred, pb::AttestationItem* item) {
  if (!pred.is_object()) return false;
  std::string content;
  if (auto ms = pred.find("materials"); ms != pred.end() && ms->is_array()) {
    for (const auto& rd : *ms) {
      if (!rd.is_object() || !DescriptorContent(rd, &content)) return false;
      pb::AttestationItem::Material m;
      if (MaterialOf(rd, content, &m)) *item->add_materials() = std::move(m);
    }
  }
  // Evaluations under the older key count only where the newer is empty.
  Evaluations evaluations, legacy;
  if (!ReadEvaluations(pred, "policyEvaluations", &evaluations) ||
      !ReadEvaluations(pred, "policy_evaluations", &legacy))
    return false;
  const ordered_json* ref = nullptr;
  if (auto r = pred.find("policyEvaluationsRef"); r != pred.end() && r->is_object()) {
    if (!DescriptorContent(*r, &content)) return false;
    ref = &*r;
  }
  for (const auto& [k, v] : Texts(pred, "env")) {
    auto* e = item->add_env_vars();
    e->set_name(k);
    e->set_value(v);
  }
  Fill(Texts(pred, "annotations"), item->mutable_annotations());
  Fill(evaluations, item->mutable_policy_evaluations());
  if (ref) {
    // The fake does not read the bundle back from the CAS.
    auto* r = item->mutable_policy_evaluations_ref();
    std::map<std::string, std::string> digest = Texts(*ref, "digest");
    if (auto d = digest.find("sha256"); d != digest.end()) r->set_digest("sha256:" + d->second);
    r->set_size_bytes(std::max<int64_t>(Count(*ref, "size"), 0));
    r->set_media_type(StatementText(*ref, "media_type"));
    r->set_reason(pb::PolicyEvaluationsRef::REASON_UNAVAILABLE);
  }
  SetPolicyStatus(pred, evaluations.empty() ? legacy : evaluations,
                  item->mutable_policy_evaluation_status());
  return true;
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
  pb::AttestationItem read = item;
  if (ReadPredicate((*statement)["predicate"], &read)) item = std::move(read);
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
