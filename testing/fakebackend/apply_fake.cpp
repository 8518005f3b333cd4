// The Apply procedures of requirements, frameworks and workflow templates.
// A document is decoded into its kind's message and kept as the backend
// keeps it: a requirement gains a revision when its content changed, a
// framework keeps its section tree, a template its display name, delivery
// modes and inputs. A document's references must name resources the
// organisation can see (the batch names of a dry run count too); built-in
// resources cannot be changed.
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/document.h"
#include "backend/v1/frameworks.pb.h"
#include "backend/v1/requirements.pb.h"
#include "backend/v1/shared_messages.pb.h"
#include "base/gotext.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"
#include "platformapi/shared_messages.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

namespace {

using nlohmann::json;

grpc::Status Refused(const std::string& what) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, what);
}

// A resource document as the backend decodes it: YAML or JSON into the
// kind's message, under either spelling of the field names. The embedded
// contract of a template is text in the documents people write, not the
// Base64 of its bytes, so it is taken out first and handed back in `contract`.
template <class Msg>
std::optional<Msg> Decode(const std::string& raw, json* doc_out = nullptr,
                          std::string* contract = nullptr) {
  auto text = api::LoadJSONBytes(raw, ".yaml");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  if (contract && doc.contains("spec") && doc["spec"].is_object()) {
    auto& spec = doc["spec"];
    if (auto c = spec.find("contract"); c != spec.end()) {
      if (c->is_string()) *contract = c->get<std::string>();
      spec.erase(c);
    }
  }
  Msg msg;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  if (!google::protobuf::util::JsonStringToMessage(doc.dump(), &msg, opts).ok())
    return std::nullopt;
  if (doc_out) *doc_out = std::move(doc);
  return msg;
}

// The name a reference selects: after the last "/", before the first "@".
std::string Bare(std::string ref) {
  if (auto slash = ref.rfind('/'); slash != std::string::npos) ref = ref.substr(slash + 1);
  if (auto at = ref.find('@'); at != std::string::npos) ref.resize(at);
  return ref;
}

pb::RequirementScope ScopeOf(const pb::Metadata& md) {
  auto it = md.annotations().find("scope");
  if (it != md.annotations().end() && base::AsciiLower(it->second) == "product") return pb::PRODUCT;
  return pb::PROJECT;
}

// One revision of a requirement as the backend keeps it: the policies and
// manual proofs the document names, and the document itself.
pb::RequirementVersion VersionOf(PlatformStore& store, const std::string& org_id,
                                 const pb::PlatformRequirement& doc, const std::string& raw,
                                 const std::string& requirement_id, int32_t revision) {
  pb::RequirementVersion v;
  v.set_id(fakecp::NewUUID());
  v.set_requirement_id(requirement_id);
  v.set_revision(revision);
  v.set_description(doc.metadata().description());
  v.set_display_name(doc.metadata().display_name());
  v.set_scope(ScopeOf(doc.metadata()));
  v.set_latest(true);
  *v.mutable_created_at() = detail::Now();
  *v.mutable_updated_at() = v.created_at();
  v.mutable_raw_schema()->set_body(raw);
  for (const auto& ref : doc.spec().policies()) {
    auto* p = v.add_policies();
    p->set_name(Bare(ref.ref()));
    if (const FakeResource* known = store.Find(store.policies, org_id, p->name())) {
      p->set_id(known->id);
      p->set_description(known->description);
      p->set_built_in(known->org_id.empty());
    }
    if (ref.periodicity() != pb::unknown_period)
      p->mutable_periodicity()->set_interval(ref.periodicity());
    if (ref.sla() > 0) p->mutable_sla()->set_hours(ref.sla());
  }
  for (const auto& proof : doc.spec().manual_proofs()) {
    auto* d = v.add_manual_evidence_definitions();
    d->set_id(fakecp::NewUUID());
    if (!proof.name().empty()) d->set_name(proof.name());
    d->set_description(proof.description());
    d->set_optional(proof.optional());
    if (proof.periodicity() != pb::unknown_period)
      d->mutable_periodicity()->set_interval(proof.periodicity());
    if (!proof.group().empty()) d->set_group(proof.group());
  }
  return v;
}

// The sections of a framework document with the requirements they name,
// and every requirement named anywhere, once, in the order first named.
void SectionsOf(
    Model& m, const std::string& org_id,
    const google::protobuf::RepeatedPtrField<pb::PlatformFramework::Spec::PlatformFrameworkSection>&
        in,
    const std::string& parent_id, google::protobuf::RepeatedPtrField<pb::FrameworkSection>* out,
    std::vector<const FakeRequirement*>* named) {
  for (const auto& s : in) {
    pb::FrameworkSection* section = out->Add();
    section->set_id(fakecp::NewUUID());
    section->set_parent_id(parent_id);
    section->set_name(s.name());
    section->set_description(s.description());
    for (const auto& ref : s.requirements()) {
      const FakeRequirement* r = m.RequirementByName(org_id, Bare(ref.ref()));
      if (!r) continue;
      section->add_requirements()->set_id(r->item.id());
      if (std::find(named->begin(), named->end(), r) == named->end()) named->push_back(r);
    }
    SectionsOf(m, org_id, s.sections(), section->id(), section->mutable_sub_sections(), named);
  }
}

void SectionRefs(const google::protobuf::RepeatedPtrField<
                     pb::PlatformFramework::Spec::PlatformFrameworkSection>& sections,
                 std::vector<std::string>* out) {
  for (const auto& s : sections) {
    for (const auto& r : s.requirements()) out->push_back(r.ref());
    SectionRefs(s.sections(), out);
  }
}

// The inputs of a template as the JSON schema the backend answers them in.
std::string InputsSchema(const pb::PlatformWorkflowTemplate::Spec& spec) {
  json props = json::object(), required = json::array();
  for (const auto& in : spec.inputs()) {
    json p = {{"type", in.type().empty() ? "string" : in.type()}};
    if (!in.description().empty()) p["description"] = in.description();
    if (!in.default_().empty()) p["default"] = in.default_();
    if (in.allowed_values_size() > 0)
      p["enum"] = std::vector<std::string>(in.allowed_values().begin(), in.allowed_values().end());
    props[in.name()] = std::move(p);
    if (in.required()) required.push_back(in.name());
  }
  json schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema.dump();
}

}  // namespace

void InstallApply(ConnectServer& server, std::shared_ptr<Model> model) {
  using fakecp::Access;
  using fakecp::Caller;
  detail::Serve<pb::RequirementsServiceApplyRequest, pb::RequirementsServiceApplyResponse>(
      server, model, "/backend.v1.RequirementsService/Apply", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        auto doc = Decode<pb::PlatformRequirement>(req.raw_schema());
        const std::string name = doc ? doc->metadata().name() : "";
        if (name.empty()) return Refused("invalid requirement document");
        // A dry run's references are the batch's business (the client checks them).
        if (!req.dry_run()) {
          for (const auto& ref : doc->spec().policies()) {
            if (!m.store.Find(m.store.policies, c.org_id, Bare(ref.ref())))
              return Refused("requirement " + name + " references unknown policy " + ref.ref());
          }
        }
        FakeRequirement* r = m.RequirementByName(c.org_id, name);
        if (r && r->org_id.empty())
          return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                              "built-in resource " + name + " cannot be changed");
        int32_t stored = r ? static_cast<int32_t>(r->versions.size()) : 0;
        bool same =
            r && !r->versions.empty() && r->versions.back().raw_schema().body() == req.raw_schema();
        out->set_status(!r     ? pb::APPLY_STATUS_CREATED
                        : same ? pb::APPLY_STATUS_UNCHANGED
                               : pb::APPLY_STATUS_UPDATED);
        out->set_changed(!same);
        // A dry run answers the stored revision; the apply, the one it made.
        out->set_current_revision(!r ? 1 : req.dry_run() || same ? stored : stored + 1);
        if (req.dry_run() || same) {
          if (r) {
            *out->mutable_requirement() = m.RequirementMessage(*r);
          } else {
            out->mutable_requirement()->set_name(name);
          }
          return grpc::Status::OK;
        }
        if (!r) {
          m.requirements.push_back({c.org_id, {}, {}});
          r = &m.requirements.back();
          r->item.set_id(fakecp::NewUUID());
          r->item.set_name(name);
          r->item.set_organization_id(c.org_id);
          r->item.set_status(pb::REQUIREMENT_STATUS_ACTIVE);
          *r->item.mutable_created_at() = detail::Now();
        }
        for (auto& v : r->versions) v.set_latest(false);
        r->versions.push_back(
            VersionOf(m.store, c.org_id, *doc, req.raw_schema(), r->item.id(), stored + 1));
        r->item.set_display_name(doc->metadata().display_name());
        r->item.set_description(doc->metadata().description());
        r->item.set_scope(ScopeOf(doc->metadata()));
        *r->item.mutable_updated_at() = detail::Now();
        r->item.mutable_raw_schema()->set_body(req.raw_schema());
        *out->mutable_requirement() = m.RequirementMessage(*r);
        return grpc::Status::OK;
      });
  // RequirementsService/List is the requirements fake's: the applied
  // requirements are the model's like the built-in ones.
  detail::Serve<pb::FrameworksServiceApplyRequest, pb::FrameworksServiceApplyResponse>(
      server, model, "/backend.v1.FrameworksService/Apply", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        auto doc = Decode<pb::PlatformFramework>(req.raw_schema());
        const std::string name = doc ? doc->metadata().name() : "";
        if (name.empty()) return Refused("invalid framework document");
        if (auto st = platformapi::ValidateFramework(&*doc); !st)
          return Refused(st.error().Message());
        std::vector<std::string> refs;
        for (const auto& r : doc->spec().requirements()) refs.push_back(r.ref());
        SectionRefs(doc->spec().sections(), &refs);
        if (!req.dry_run()) {
          for (const auto& r : refs) {
            if (!m.RequirementByName(c.org_id, Bare(r)))
              return Refused("framework " + name + " references unknown requirement " + r);
          }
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
          fw->item.set_description(doc->metadata().description());
          fw->item.set_display_name(doc->metadata().display_name());
          // The framework holds every requirement its document names, at
          // the top or in a section (applicability finds them there); the
          // sections keep their tree. Describe fills in each requirement.
          std::vector<const FakeRequirement*> named;
          for (const auto& ref : doc->spec().requirements()) {
            const FakeRequirement* r = m.RequirementByName(c.org_id, Bare(ref.ref()));
            if (r && std::find(named.begin(), named.end(), r) == named.end()) named.push_back(r);
          }
          fw->item.clear_sections();
          SectionsOf(m, c.org_id, doc->spec().sections(), "", fw->item.mutable_sections(), &named);
          fw->item.clear_requirements();
          for (const FakeRequirement* r : named) fw->item.add_requirements()->set_id(r->item.id());
        }
        if (fw) {
          *out->mutable_framework() = m.FrameworkMessage(*fw);
        } else {
          out->mutable_framework()->set_name(name);
        }
        return grpc::Status::OK;
      });
  detail::Serve<pb::WorkflowTemplateServiceApplyRequest, pb::WorkflowTemplateServiceApplyResponse>(
      server, model, "/backend.v1.WorkflowTemplateService/Apply", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        json raw_doc;
        std::string contract;
        auto doc = Decode<pb::PlatformWorkflowTemplate>(req.raw_schema(), &raw_doc, &contract);
        const std::string name = doc ? doc->metadata().name() : "";
        if (name.empty()) return Refused("invalid workflow template document");
        const auto& spec = doc->spec();
        const std::string& ref = spec.contract_ref();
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
          m.store.templates.push_back({c.org_id, {}, "", "", ""});
          t = &m.store.templates.back();
          t->item.set_id(fakecp::NewUUID());
          t->item.set_name(name);
          t->item.set_organization_id(c.org_id);
          *t->item.mutable_created_at() = detail::Now();
        }
        t->body = req.raw_schema();
        t->contract_ref = ref;
        t->contract = ref.empty() ? contract : "";
        *t->item.mutable_updated_at() = detail::Now();
        const pb::Metadata& md = doc->metadata();
        t->item.set_display_name(md.display_name());
        t->item.set_description(md.description());
        *t->item.mutable_annotations() = md.annotations();
        *t->item.mutable_delivery() = spec.delivery();
        t->item.set_singleton(spec.singleton());
        t->item.set_manual_installation_description(spec.manual_installation_description());
        *t->item.mutable_scm_providers() = spec.scm_providers();
        *t->item.mutable_prerequisites() = spec.prerequisites();
        t->item.set_inputs_json_schema(spec.inputs_size() > 0 ? InputsSchema(spec) : "");
        // A schema given as it is answered stands for the inputs.
        if (const auto& s = raw_doc["spec"]; s.is_object() && s.contains("inputs_json_schema") &&
                                             s["inputs_json_schema"].is_string())
          t->item.set_inputs_json_schema(s["inputs_json_schema"].template get<std::string>());
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakebackend
