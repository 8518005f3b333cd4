// The control plane's side of the policies and groups users apply to the
// platform: AttestationService GetPolicy and GetPolicyGroup answer the
// crafter's "quillbeam://" references from the same store, with the applied
// document and the digest of its latest revision.
#include <fmt/format.h>

#include "api/document.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "fakebackend/services.h"
#include "fakecp/fakecp.h"
#include "fakecp/model.h"

namespace qb::fakebackend {

namespace {

namespace cp = controlplane::v1;

struct Asked {
  std::string provider, name, org_name;
};

// The latest revision of `asked.name`, decoded into `doc`, and its reference.
grpc::Status AnswerStored(Model& m, const fakecp::RecordedCall& call,
                          std::vector<FakeResource>& list, std::string_view what,
                          const Asked& asked, google::protobuf::Message* doc,
                          cp::RemotePolicyReference* ref) {
  std::lock_guard l(m.mu());
  fakecp::Caller caller;
  if (auto st = m.cp().Authorize(call, fakecp::Access::kOrgRead, &caller); !st.ok()) return st;
  std::string org_id = caller.org_id;
  if (!asked.org_name.empty()) {
    fakecp::FakeOrg* o = m.cp().OrgByName(asked.org_name);
    if (!o) return fakecp::NotFound(fmt::format("organization {}", asked.org_name));
    org_id = o->item.id();
  }
  FakeResource* r = m.store.Find(list, org_id, asked.name);
  if (!r || r->revisions.empty()) return fakecp::NotFound(fmt::format("{} {}", what, asked.name));
  const FakeRevision& rev = r->revisions.back();
  auto format = api::IdentifyFormat(rev.body);
  if (!format) return grpc::Status(grpc::StatusCode::INTERNAL, "stored document unreadable");
  if (auto st = api::FromRaw(rev.body, *format, doc, false); !st)
    return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Message());
  std::string org_name;
  if (const fakecp::FakeOrg* o = m.cp().OrgByID(org_id)) org_name = o->item.name();
  ref->set_url(fmt::format("quillbeam://{}/{}?org={}",
                           asked.provider.empty() ? "quillbeam" : asked.provider, asked.name,
                           org_name));
  ref->set_digest(rev.digest);
  return grpc::Status::OK;
}

}  // namespace

void InstallControlPlanePolicies(fakecp::FakeServer& server, std::shared_ptr<Model> model) {
  server.SetHandler("/controlplane.v1.AttestationService/GetPolicy",
                    [model](const fakecp::RecordedCall& call, std::string* out) {
                      auto req = call.Request<cp::AttestationServiceGetPolicyRequest>();
                      cp::AttestationServiceGetPolicyResponse resp;
                      auto st = AnswerStored(*model, call, model->store.policies, "policy",
                                             {req.provider(), req.policy_name(), req.org_name()},
                                             resp.mutable_policy(), resp.mutable_reference());
                      if (st.ok()) *out = resp.SerializeAsString();
                      return st;
                    });
  server.SetHandler("/controlplane.v1.AttestationService/GetPolicyGroup",
                    [model](const fakecp::RecordedCall& call, std::string* out) {
                      auto req = call.Request<cp::AttestationServiceGetPolicyGroupRequest>();
                      cp::AttestationServiceGetPolicyGroupResponse resp;
                      auto st = AnswerStored(*model, call, model->store.groups, "policy group",
                                             {req.provider(), req.group_name(), req.org_name()},
                                             resp.mutable_group(), resp.mutable_reference());
                      if (st.ok()) *out = resp.SerializeAsString();
                      return st;
                    });
}

}  // namespace qb::fakebackend
