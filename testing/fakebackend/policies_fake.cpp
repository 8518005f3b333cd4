// PolicyService: the organisation's policies and policy groups beside two
// built-in policies. Apply keeps a new revision only when the content
// changed; dry runs store nothing; built-ins cannot be changed; Get of an
// unknown policy answers a reply without one.
#include <nlohmann/json.hpp>

#include "api/document.h"
#include "base/hash.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"
#include "google/protobuf/util/json_util.h"
#include "sigstore/encoding.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

FakeResource* PlatformStore::Find(std::vector<FakeResource>& in, const std::string& org_id,
                                  const std::string& name, bool all) {
  FakeResource* builtin = nullptr;
  for (auto& r : in) {
    if (r.name != name || (!all && !r.listed)) continue;
    if (r.org_id == org_id) return &r;
    if (r.org_id.empty()) builtin = &r;
  }
  return builtin;
}

namespace {

grpc::Status Invalid(const std::string& what) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, what);
}

std::optional<pb::Policy> PolicyOfJSON(const std::string& text) {
  pb::Policy p;
  google::protobuf::util::JsonParseOptions o;
  o.ignore_unknown_fields = true;
  if (!google::protobuf::util::JsonStringToMessage(text, &p, o).ok()) return std::nullopt;
  return p;
}

// The metadata.name of a YAML or JSON document; empty when unreadable.
std::string DocumentName(const std::string& raw) {
  auto text = api::LoadJSONBytes(raw, ".yaml");
  if (!text) return "";
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("metadata") || !doc["metadata"].is_object()) return "";
  auto n = doc["metadata"].value("name", nlohmann::json());
  return n.is_string() ? n.get<std::string>() : "";
}

FakeRevision RevisionOf(const std::string& body) {
  return {body, "sha256:" + base::Sha256Hex(body), detail::Now()};
}

// Applies `body` to the resource named `name`: the status, and whether a
// revision was (or, in a dry run, would be) added.
struct Applied {
  pb::ApplyStatus status;
  bool changed;
  int32_t revision;
  FakeResource* resource;
};
std::optional<Applied> ApplyBody(std::vector<FakeResource>& list, PlatformStore& store,
                                 const std::string& org_id, const std::string& name,
                                 const std::string& body, bool dry_run, grpc::Status* err) {
  FakeResource* r = store.Find(list, org_id, name, /*all=*/true);
  if (r && r->org_id.empty()) {
    *err = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "built-in resource " + name + " cannot be changed");
    return std::nullopt;
  }
  if (!r) {
    if (dry_run) return Applied{pb::APPLY_STATUS_CREATED, true, 1, nullptr};
    list.push_back({org_id, fakecp::NewUUID(), name, "", true, {RevisionOf(body)}, {}});
    return Applied{pb::APPLY_STATUS_CREATED, true, 1, &list.back()};
  }
  bool same = !r->revisions.empty() && r->revisions.back().body == body;
  int32_t n = static_cast<int32_t>(r->revisions.size());
  if (same) {
    if (!dry_run) r->listed = true;
    return Applied{pb::APPLY_STATUS_UNCHANGED, false, n, r};
  }
  // A dry run answers the stored revision; the apply, the one it made.
  if (dry_run) return Applied{pb::APPLY_STATUS_UPDATED, true, n, r};
  r->revisions.push_back(RevisionOf(body));
  r->listed = true;
  return Applied{pb::APPLY_STATUS_UPDATED, true, n + 1, r};
}

void Seed(PlatformStore& s) {
  if (s.seeded) return;
  s.seeded = true;
  for (const char* name : {"sbom-present", "no-critical-vulnerabilities"}) {
    FakeResource r{"", fakecp::NewUUID(), name, std::string("built-in ") + name, true, {}, {}};
    r.policy.set_api_version("quillbeam.dev/v1");
    r.policy.set_kind("Policy");
    r.policy.mutable_metadata()->set_name(name);
    r.policy.mutable_metadata()->set_description(r.description);
    r.policy.mutable_spec()->set_embedded("package main\n");
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(r.policy, &text);
    r.revisions.push_back(RevisionOf(text));
    s.policies.push_back(std::move(r));
  }
}

template <class Refs>
void AddVersions(const FakeResource& r, Refs* out) {
  for (const auto& v : r.revisions) {
    auto* ref = out->Add();
    ref->set_digest(v.digest);
    *ref->mutable_created_at() = v.created_at;
  }
}

const FakeRevision* Version(const FakeResource& r, const std::string& digest) {
  if (digest.empty()) return r.revisions.empty() ? nullptr : &r.revisions.back();
  for (const auto& v : r.revisions)
    if (v.digest == digest) return &v;
  return nullptr;
}

void SetOwner(Model& m, const FakeResource& r, std::string* org_id, std::string* org_name) {
  *org_id = r.org_id;
  for (const auto& o : m.cp().orgs)
    if (o.item.id() == r.org_id) *org_name = o.item.name();
}

pb::PlatformPolicyGroup GroupMessage(Model& m, const FakeResource& g, const FakeRevision& v) {
  pb::PlatformPolicyGroup out;
  out.set_builtin(g.org_id.empty());
  SetOwner(m, g, out.mutable_organization_id(), out.mutable_organization_name());
  out.set_digest(v.digest);
  out.set_latest(&v == &g.revisions.back());
  out.mutable_raw_group()->set_body(v.body);
  out.mutable_raw_group()->set_format(pb::RawBody::FORMAT_YAML);
  AddVersions(g, out.mutable_version_references());
  out.set_name(g.name);
  out.set_description(g.description);
  return out;
}

}  // namespace

void InstallPolicies(ConnectServer& server, std::shared_ptr<Model> model) {
  {
    std::lock_guard l(model->mu());
    Seed(model->store);
  }
  const std::string s = "/backend.v1.PolicyService/";
  using fakecp::Access;
  using fakecp::Caller;
  detail::Serve<pb::PolicyServiceApplyRequest, pb::PolicyServiceApplyResponse>(
      server, model, s + "Apply", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        auto p = PolicyOfJSON(req.raw_schema());
        if (!p || p->metadata().name().empty()) return Invalid("invalid policy document");
        grpc::Status err;
        auto a = ApplyBody(m.store.policies, m.store, c.org_id, p->metadata().name(),
                           req.raw_schema(), req.dry_run(), &err);
        if (!a) return err;
        if (a->resource && !req.dry_run()) {
          a->resource->policy = *p;
          a->resource->description = p->metadata().description();
        }
        out->set_status(a->status);
        out->set_changed(a->changed);
        out->set_current_revision(a->revision);
        return grpc::Status::OK;
      });
  auto create_or_update = [](bool create) {
    return [create](Model& m, const Caller& c, const std::string& raw_schema) {
      auto b = sigstore::Base64Decode(raw_schema);
      if (!b) return Invalid("raw_schema is not Base64");
      auto text = api::LoadJSONBytes(*b, ".yaml");
      auto p = text ? PolicyOfJSON(*text) : std::nullopt;
      if (!p || p->metadata().name().empty()) return Invalid("invalid policy document");
      FakeResource* r = m.store.Find(m.store.policies, c.org_id, p->metadata().name(), true);
      if (create && r && !r->org_id.empty())
        return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "policy already exists");
      if (!create && (!r || r->org_id.empty())) return fakecp::NotFound("policy");
      if (r && r->org_id.empty())
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "built-in policy");
      grpc::Status err;
      auto a =
          ApplyBody(m.store.policies, m.store, c.org_id, p->metadata().name(), *text, false, &err);
      if (!a) return err;
      a->resource->policy = *p;
      a->resource->description = p->metadata().description();
      return grpc::Status::OK;
    };
  };
  detail::Serve<pb::PolicyServiceCreateRequest, pb::PolicyServiceCreateResponse>(
      server, model, s + "Create", Access::kOrgWrite,
      [fn = create_or_update(true)](Model& m, const Caller& c, const auto& req, auto*) {
        return fn(m, c, req.raw_schema());
      });
  detail::Serve<pb::PolicyServiceUpdateRequest, pb::PolicyServiceUpdateResponse>(
      server, model, s + "Update", Access::kOrgWrite,
      [fn = create_or_update(false)](Model& m, const Caller& c, const auto& req, auto*) {
        return fn(m, c, req.raw_schema());
      });
  detail::Serve<pb::PolicyServiceGetRequest, pb::PolicyServiceGetResponse>(
      server, model, s + "Get", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeResource* r = m.store.Find(m.store.policies, c.org_id, req.policy_name(), true);
        // The backend answers an unknown policy with an empty reply, not
        // not_found: the client words what is missing.
        if (!r) return grpc::Status::OK;
        const FakeRevision* v = Version(*r, req.digest());
        if (!v) return fakecp::NotFound("policy version " + req.digest());
        auto p = PolicyOfJSON(v->body);
        *out->mutable_data() = p ? *p : r->policy;
        out->set_digest(v->digest);
        out->mutable_raw()->set_body(v->body);
        out->mutable_raw()->set_format(pb::RawBody::FORMAT_JSON);
        out->set_latest(v == &r->revisions.back());
        out->set_builtin(r->org_id.empty());
        SetOwner(m, *r, out->mutable_organization_id(), out->mutable_organization_name());
        AddVersions(*r, out->mutable_version_references());
        return grpc::Status::OK;
      });
  detail::Serve<pb::PolicyServiceListRequest, pb::PolicyServiceListResponse>(
      server, model, s + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (const auto& r : m.store.policies) {
          bool builtin = r.org_id.empty();
          if (!r.listed || (!builtin && r.org_id != c.org_id)) continue;
          if (req.has_builtin() && req.builtin() != builtin) continue;
          auto* p = out->add_policies();
          p->set_builtin(builtin);
          SetOwner(m, r, p->mutable_organization_id(), p->mutable_organization_name());
          *p->mutable_policy() = r.policy;
          p->set_digest(r.revisions.back().digest);
          p->set_latest(true);
          *p->mutable_updated_at() = r.revisions.back().created_at;
          p->set_id(r.id);
        }
        return grpc::Status::OK;
      });
  detail::Serve<pb::PolicyServiceUnListRequest, pb::PolicyServiceUnListResponse>(
      server, model, s + "UnList", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeResource* r = m.store.Find(m.store.policies, c.org_id, req.policy_name());
        if (!r || r->org_id.empty()) return fakecp::NotFound("policy " + req.policy_name());
        r->listed = false;
        return grpc::Status::OK;
      });

  detail::Serve<pb::PolicyServiceApplyGroupRequest, pb::PolicyServiceApplyGroupResponse>(
      server, model, s + "ApplyGroup", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        std::string name = DocumentName(req.raw_group());
        if (name.empty()) return Invalid("invalid policy group document");
        grpc::Status err;
        auto a = ApplyBody(m.store.groups, m.store, c.org_id, name, req.raw_group(), req.dry_run(),
                           &err);
        if (!a) return err;
        out->set_status(a->status);
        out->set_changed(a->changed);
        out->set_current_revision(a->revision);
        return grpc::Status::OK;
      });
  auto group_write = [](bool create) {
    return [create](Model& m, const Caller& c, const std::string& raw) {
      std::string name = DocumentName(raw);
      if (name.empty()) return Invalid("invalid policy group document");
      FakeResource* r = m.store.Find(m.store.groups, c.org_id, name, true);
      if (create && r) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "group exists");
      if (!create && !r) return fakecp::NotFound("policy group " + name);
      grpc::Status err;
      if (!ApplyBody(m.store.groups, m.store, c.org_id, name, raw, false, &err)) return err;
      return grpc::Status::OK;
    };
  };
  detail::Serve<pb::PolicyServiceCreateGroupRequest, pb::PolicyServiceCreateGroupResponse>(
      server, model, s + "CreateGroup", Access::kOrgWrite,
      [fn = group_write(true)](Model& m, const Caller& c, const auto& req, auto*) {
        return fn(m, c, req.raw_group());
      });
  detail::Serve<pb::PolicyServiceUpdateGroupRequest, pb::PolicyServiceUpdateGroupResponse>(
      server, model, s + "UpdateGroup", Access::kOrgWrite,
      [fn = group_write(false)](Model& m, const Caller& c, const auto& req, auto*) {
        return fn(m, c, req.raw_group());
      });
  detail::Serve<pb::PolicyServiceGetGroupRequest, pb::PolicyServiceGetGroupResponse>(
      server, model, s + "GetGroup", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeResource* g = m.store.Find(m.store.groups, c.org_id, req.group_name(), true);
        if (!g) return fakecp::NotFound("policy group " + req.group_name());
        const FakeRevision* v = Version(*g, req.digest());
        if (!v) return fakecp::NotFound("policy group version " + req.digest());
        *out->mutable_group() = GroupMessage(m, *g, *v);
        return grpc::Status::OK;
      });
  detail::Serve<pb::PolicyServiceListGroupsRequest, pb::PolicyServiceListGroupsResponse>(
      server, model, s + "ListGroups", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (const auto& g : m.store.groups) {
          bool builtin = g.org_id.empty();
          if (!g.listed || (!builtin && g.org_id != c.org_id)) continue;
          if (req.has_builtin() && req.builtin() != builtin) continue;
          *out->add_groups() = GroupMessage(m, g, g.revisions.back());
        }
        return grpc::Status::OK;
      });
  detail::Serve<pb::PolicyServiceUnListGroupRequest, pb::PolicyServiceUnListGroupResponse>(
      server, model, s + "UnListGroup", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeResource* g = m.store.Find(m.store.groups, c.org_id, req.policy_group_name());
        if (!g || g->org_id.empty())
          return fakecp::NotFound("policy group " + req.policy_group_name());
        g->listed = false;
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakebackend
