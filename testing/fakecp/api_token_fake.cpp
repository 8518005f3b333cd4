// API tokens in the fake control plane: issued as JWTs with the API-token
// claims that work at once; revoked ones are refused on every call.
#include "controlplane/v1/api_token.pb.h"
#include "fakecp/admin_fake.h"

namespace qb::fakecp::detail {

namespace pb = controlplane::v1;

namespace {

pb::APITokenItem TokenMessage(Model& m, const FakeToken& t) {
  pb::APITokenItem out;
  out.set_id(t.id);
  out.set_name(t.name);
  out.set_description(t.description);
  out.set_organization_id(t.org_id);
  if (FakeOrg* o = m.OrgByID(t.org_id)) out.set_organization_name(o->item.name());
  *out.mutable_created_at() = TimestampOf(t.created_at);
  if (t.revoked_at) *out.mutable_revoked_at() = TimestampOf(*t.revoked_at);
  if (t.expires_at) *out.mutable_expires_at() = TimestampOf(*t.expires_at);
  if (t.last_used_at) *out.mutable_last_used_at() = TimestampOf(*t.last_used_at);
  if (!t.project.empty()) {
    out.mutable_scoped_entity()->set_type("project");
    out.mutable_scoped_entity()->set_name(t.project);
  }
  return out;
}

}  // namespace

void InstallAPITokenService(FakeServer& cp, std::shared_ptr<Model> model) {
  const std::string s = "/controlplane.v1.APITokenService/";
  Serve<pb::APITokenServiceCreateRequest, pb::APITokenServiceCreateResponse>(
      cp, model, s + "Create", Access::kUserOrg,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        for (const auto& t : m.tokens)
          if (t.org_id == c.org_id && t.name == req.name() && !t.revoked_at)
            return AlreadyExists("API token " + req.name());
        FakeToken t;
        t.id = NewUUID();
        t.org_id = c.org_id;
        t.name = req.name();
        t.description = req.description();
        t.project = req.project_reference().name();
        t.created_at = Clock::now();
        if (req.has_expires_in())
          t.expires_at = t.created_at + std::chrono::seconds(req.expires_in().seconds());
        m.tokens.push_back(t);
        std::string org_name = m.OrgByID(c.org_id)->item.name();
        *resp->mutable_result()->mutable_item() = TokenMessage(m, t);
        resp->mutable_result()->set_jwt(MintAPIToken(t.id, t.org_id, org_name, t.name));
        return grpc::Status::OK;
      });
  Serve<pb::APITokenServiceListRequest, pb::APITokenServiceListResponse>(
      cp, model, s + "List", Access::kUserOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        for (const auto& t : m.tokens) {
          if (t.org_id != c.org_id) continue;
          bool revoked = t.revoked_at.has_value();
          if (req.status_filter() == pb::APITokenServiceListRequest::STATUS_FILTER_ACTIVE &&
              revoked)
            continue;
          if (req.status_filter() == pb::APITokenServiceListRequest::STATUS_FILTER_REVOKED &&
              !revoked)
            continue;
          if (req.has_project() && t.project != req.project().name()) continue;
          if (req.scope() == pb::APITokenServiceListRequest::SCOPE_PROJECT && t.project.empty())
            continue;
          if (req.scope() == pb::APITokenServiceListRequest::SCOPE_GLOBAL && !t.project.empty())
            continue;
          if (req.scope() == pb::APITokenServiceListRequest::SCOPE_PRODUCT) continue;
          *resp->add_result() = TokenMessage(m, t);
        }
        return grpc::Status::OK;
      });
  Serve<pb::APITokenServiceRevokeRequest, pb::APITokenServiceRevokeResponse>(
      cp, model, s + "Revoke", Access::kUserOrg,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        for (auto& t : m.tokens)
          if (t.id == req.id() && t.org_id == c.org_id) {
            if (!t.revoked_at) t.revoked_at = Clock::now();
            return grpc::Status::OK;
          }
        return NotFound("API token " + req.id());
      });
}

}  // namespace qb::fakecp::detail
