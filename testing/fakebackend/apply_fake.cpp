// The Apply procedures of requirements, frameworks and workflow templates,
// and the requirement list the apply's dry run reads. A document's
// references must name resources the organisation can see (the batch names
// of a dry run count too); built-in resources cannot be changed.
#include <nlohmann/json.hpp>
#include <set>

#include "api/document.h"
#include "backend/v1/frameworks.pb.h"
#include "backend/v1/requirements.pb.h"
#include "base/hash.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

namespace {

using nlohmann::json;

grpc::Status Refused(const std::string& what) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, what);
}

std::optional<json> Document(const std::string& raw) {
  auto text = api::LoadJSONBytes(raw, ".yaml");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

std::string NameOf(const json& doc) {
  if (!doc.contains("metadata") || !doc["metadata"].is_object()) return "";
  auto n = doc["metadata"].value("name", json());
  return n.is_string() ? n.get<std::string>() : "";
}

// Every "ref" of the list at doc[keys...], sections walked for frameworks.
void Refs(const json& list, std::vector<std::string>* out) {
  if (!list.is_array()) return;
  for (const auto& e : list) {
    if (e.is_object() && e.contains("ref") && e["ref"].is_string()) out->push_back(e["ref"]);
  }
}
void SectionRefs(const json& sections, std::vector<std::string>* out, int depth = 0) {
  if (!sections.is_array() || depth > 64) return;
  for (const auto& s : sections) {
    if (!s.is_object()) continue;
    if (s.contains("requirements")) Refs(s["requirements"], out);
    if (s.contains("sections")) SectionRefs(s["sections"], out, depth + 1);
  }
}
const json& At(const json& doc, std::initializer_list<const char*> keys) {
  static const json kNull;
  const json* v = &doc;
  for (const char* k : keys) {
    if (!v->is_object() || !v->contains(k)) return kNull;
    v = &(*v)[k];
  }
  return *v;
}

std::string Bare(std::string ref) {
  if (auto slash = ref.rfind('/'); slash != std::string::npos) ref = ref.substr(slash + 1);
  if (auto at = ref.find('@'); at != std::string::npos) ref.resize(at);
  return ref;
}

struct Outcome {
  pb::ApplyStatus status;
  bool changed;
  int32_t revision;
};

// Applies a document body to the named resource (see policies_fake.cpp's
// rule: a revision only when the content changed).
std::optional<Outcome> ApplyTo(std::vector<FakeResource>& list, PlatformStore& store,
                               const std::string& org_id, const std::string& name,
                               const std::string& body, bool dry_run, grpc::Status* err) {
  FakeResource* r = store.Find(list, org_id, name, true);
  if (r && r->org_id.empty()) {
    *err = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "built-in resource " + name + " cannot be changed");
    return std::nullopt;
  }
  FakeRevision rev{body, "sha256:" + base::Sha256Hex(body), detail::Now()};
  if (!r) {
    if (!dry_run) list.push_back({org_id, fakecp::NewUUID(), name, "", true, {rev}, {}});
    return Outcome{pb::APPLY_STATUS_CREATED, true, 1};
  }
  int32_t n = static_cast<int32_t>(r->revisions.size());
  if (r->revisions.back().body == body) return Outcome{pb::APPLY_STATUS_UNCHANGED, false, n};
  // A dry run answers the stored revision; the apply, the one it made.
  if (dry_run) return Outcome{pb::APPLY_STATUS_UPDATED, true, n};
  r->revisions.push_back(rev);
  return Outcome{pb::APPLY_STATUS_UPDATED, true, n + 1};
}

}  // namespace

void InstallApply(ConnectServer& server, std::shared_ptr<Model> model) {
  using fakecp::Access;
  using fakecp::Caller;
  detail::Serve<pb::RequirementsServiceApplyRequest, pb::RequirementsServiceApplyResponse>(
      server, model, "/backend.v1.RequirementsService/Apply", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        auto doc = Document(req.raw_schema());
        std::string name = doc ? NameOf(*doc) : "";
        if (name.empty()) return Refused("invalid requirement document");
        std::vector<std::string> refs;
        Refs(At(*doc, {"spec", "policies"}), &refs);
        // A dry run's references are the batch's business (the client checks them).
        for (const auto& r : req.dry_run() ? std::vector<std::string>{} : refs) {
          if (!m.store.Find(m.store.policies, c.org_id, r))
            return Refused("requirement " + name + " references unknown policy " + r);
        }
        grpc::Status err;
        auto o = ApplyTo(m.store.requirements, m.store, c.org_id, name, req.raw_schema(),
                         req.dry_run(), &err);
        if (!o) return err;
        out->mutable_requirement()->set_name(name);
        out->set_status(o->status);
        out->set_changed(o->changed);
        out->set_current_revision(o->revision);
        return grpc::Status::OK;
      });
  // RequirementsService/List is the requirements fake's: it lists the
  // applied requirements beside the catalogue's.
  detail::Serve<pb::FrameworksServiceApplyRequest, pb::FrameworksServiceApplyResponse>(
      server, model, "/backend.v1.FrameworksService/Apply", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        auto doc = Document(req.raw_schema());
        std::string name = doc ? NameOf(*doc) : "";
        if (name.empty()) return Refused("invalid framework document");
        std::vector<std::string> refs;
        Refs(At(*doc, {"spec", "requirements"}), &refs);
        SectionRefs(At(*doc, {"spec", "sections"}), &refs);
        for (const auto& r : req.dry_run() ? std::vector<std::string>{} : refs) {
          if (!m.store.Find(m.store.requirements, c.org_id, Bare(r)))
            return Refused("framework " + name + " references unknown requirement " + r);
        }
        FakeFramework* fw = nullptr;
        for (auto& f : m.frameworks) {
          if (f.item.name() == name && (f.org_id == c.org_id || f.org_id.empty())) fw = &f;
        }
        if (fw && fw->org_id.empty())
          return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                              "built-in framework " + name + " cannot be changed");
        bool same = fw && fw->item.raw_schema().body() == req.raw_schema();
        out->set_changed(!same);
        out->set_status(!fw    ? pb::APPLY_STATUS_CREATED
                        : same ? pb::APPLY_STATUS_UNCHANGED
                               : pb::APPLY_STATUS_UPDATED);
        if (!req.dry_run() && !same) {
          if (!fw) {
            m.frameworks.push_back({c.org_id, {}});
            fw = &m.frameworks.back();
            fw->item.set_id(fakecp::NewUUID());
            fw->item.set_name(name);
            fw->item.set_organization_id(c.org_id);
            *fw->item.mutable_created_at() = detail::Now();
          }
          *fw->item.mutable_updated_at() = detail::Now();
          fw->item.mutable_raw_schema()->set_body(req.raw_schema());
          if (auto d = At(*doc, {"metadata", "description"}); d.is_string())
            fw->item.set_description(d.template get<std::string>());
          // The framework's requirements are those its document names, as
          // describe shows them (applicability finds requirements there).
          fw->item.clear_requirements();
          std::set<std::string> seen;
          for (const auto& r : refs) {
            FakeResource* applied = m.store.Find(m.store.requirements, c.org_id, Bare(r));
            if (!applied || !seen.insert(applied->name).second) continue;
            pb::Requirement* out_req = fw->item.add_requirements();
            out_req->set_id(applied->id);
            out_req->set_name(applied->name);
            out_req->set_description(applied->description);
          }
        }
        if (fw) {
          *out->mutable_framework() = fw->item;
        } else {
          out->mutable_framework()->set_name(name);
        }
        return grpc::Status::OK;
      });
  detail::Serve<pb::WorkflowTemplateServiceApplyRequest, pb::WorkflowTemplateServiceApplyResponse>(
      server, model, "/backend.v1.WorkflowTemplateService/Apply", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        auto doc = Document(req.raw_schema());
        std::string name = doc ? NameOf(*doc) : "";
        if (name.empty()) return Refused("invalid workflow template document");
        std::string ref;
        if (auto r = At(*doc, {"spec", "contract_ref"}); r.is_string()) ref = r;
        if (!ref.empty()) {
          bool in_batch =
              std::find(req.batch_contract_names().begin(), req.batch_contract_names().end(),
                        ref) != req.batch_contract_names().end();
          if (!(req.dry_run() && in_batch) && !m.cp().Contract(c.org_id, ref))
            return Refused("workflow template " + name + " references unknown contract " + ref);
        }
        FakeTemplate* t = nullptr;
        for (auto& x : m.store.templates)
          if (x.item.name() == name && (x.org_id == c.org_id || x.org_id.empty())) t = &x;
        if (t && t->org_id.empty())
          return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "built-in template");
        bool same = t && t->body == req.raw_schema();
        out->set_changed(!same);
        out->set_status(!t     ? pb::APPLY_STATUS_CREATED
                        : same ? pb::APPLY_STATUS_UNCHANGED
                               : pb::APPLY_STATUS_UPDATED);
        if (req.dry_run() || same) return grpc::Status::OK;
        if (!t) {
          m.store.templates.push_back({c.org_id, {}, "", ""});
          t = &m.store.templates.back();
          t->item.set_id(fakecp::NewUUID());
          t->item.set_name(name);
          t->item.set_organization_id(c.org_id);
          *t->item.mutable_created_at() = detail::Now();
        }
        t->body = req.raw_schema();
        t->contract_ref = ref;
        *t->item.mutable_updated_at() = detail::Now();
        if (auto d = At(*doc, {"metadata", "description"}); d.is_string())
          t->item.set_description(d.template get<std::string>());
        if (auto s = At(*doc, {"spec", "inputs_json_schema"}); s.is_string())
          t->item.set_inputs_json_schema(s.template get<std::string>());
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakebackend
