// InstanceAPITokenService and ProductAPITokenService: tokens the backend
// issues. Instance tokens are the instance administrator's; product tokens
// belong to a product of the caller's organisation and authenticate as
// that organisation's API tokens until they are revoked or expire. The
// token text is answered by create alone.
#include "fakebackend/serve.h"
#include "fakebackend/services.h"
#include "fakecp/fakecp.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kInstance = "/backend.v1.InstanceAPITokenService/";
const std::string kProduct = "/backend.v1.ProductAPITokenService/";

std::optional<fakecp::Clock::time_point> TokenExpiry(bool has,
                                                     const google::protobuf::Duration& d) {
  if (!has) return std::nullopt;
  return fakecp::Clock::now() + std::chrono::seconds(d.seconds()) +
         std::chrono::duration_cast<fakecp::Clock::duration>(std::chrono::nanoseconds(d.nanos()));
}

bool TokenExpired(const google::protobuf::Timestamp& t, bool has) {
  return has && t.seconds() < fakecp::TimestampOf(fakecp::Clock::now()).seconds();
}

// The control plane's record of the same token, so its calls authenticate.
fakecp::FakeToken* IssueToken(Model& m, const std::string& org_id, const std::string& name,
                              const std::string& description,
                              std::optional<fakecp::Clock::time_point> expires) {
  fakecp::FakeToken t;
  t.id = fakecp::NewUUID();
  t.org_id = org_id;
  t.name = name;
  t.description = description;
  t.created_at = fakecp::Clock::now();
  t.expires_at = expires;
  m.cp().tokens.push_back(t);
  return &m.cp().tokens.back();
}

void RevokeIssued(Model& m, const std::string& id) {
  for (auto& t : m.cp().tokens)
    if (t.id == id && !t.revoked_at) t.revoked_at = fakecp::Clock::now();
}

template <class Item>
void StampToken(const fakecp::FakeToken& t, Item* item) {
  item->set_id(t.id);
  item->set_name(t.name);
  item->set_description(t.description);
  *item->mutable_created_at() = fakecp::TimestampOf(t.created_at);
  if (t.expires_at) *item->mutable_expires_at() = fakecp::TimestampOf(*t.expires_at);
}

}  // namespace

void InstallAPITokens(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::InstanceAPITokenServiceCreateRequest,
                pb::InstanceAPITokenServiceCreateResponse>(
      server, model, kInstance + "Create", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        for (const auto& t : m.instance_tokens)
          if (t.item.name() == req.name() && !t.item.has_revoked_at())
            return Status(StatusCode::ALREADY_EXISTS, "token " + req.name() + " already exists");
        fakecp::FakeToken* issued = IssueToken(m, "", req.name(), req.description(),
                                               TokenExpiry(req.has_expires_in(), req.expires_in()));
        FakeInstanceToken t;
        StampToken(*issued, &t.item);
        m.instance_tokens.push_back(t);
        *out->mutable_result()->mutable_item() = t.item;
        out->mutable_result()->set_jwt(fakecp::MintAPIToken(issued->id, "", "", req.name()));
        return Status::OK;
      });
  detail::Serve<pb::InstanceAPITokenServiceListRequest, pb::InstanceAPITokenServiceListResponse>(
      server, model, kInstance + "List", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        for (const auto& t : m.instance_tokens)
          if (req.include_revoked() || !t.item.has_revoked_at()) *out->add_result() = t.item;
        return Status::OK;
      });
  detail::Serve<pb::InstanceAPITokenServiceRevokeRequest,
                pb::InstanceAPITokenServiceRevokeResponse>(
      server, model, kInstance + "Revoke", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        for (auto& t : m.instance_tokens) {
          if (t.item.id() != req.id() || t.item.has_revoked_at()) continue;
          *t.item.mutable_revoked_at() = detail::Now();
          RevokeIssued(m, t.item.id());
          return Status::OK;
        }
        return fakecp::NotFound("token");
      });

  detail::Serve<pb::ProductAPITokenServiceCreateRequest, pb::ProductAPITokenServiceCreateResponse>(
      server, model, kProduct + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeProduct* p = m.Product(c.org_id, req.product_id());
        if (!p) return fakecp::NotFound("product");
        for (const auto& t : m.product_tokens)
          if (t.item.product_id() == p->item.id() && t.item.name() == req.name() &&
              !t.item.has_revoked_at())
            return Status(StatusCode::ALREADY_EXISTS, "token " + req.name() + " already exists");
        fakecp::FakeToken* issued = IssueToken(m, c.org_id, req.name(), req.description(),
                                               TokenExpiry(req.has_expires_in(), req.expires_in()));
        FakeProductToken t;
        t.org_id = c.org_id;
        StampToken(*issued, &t.item);
        t.item.set_product_id(p->item.id());
        t.item.set_product_name(p->item.name());
        m.product_tokens.push_back(t);
        std::string org_name;
        if (fakecp::FakeOrg* o = m.cp().OrgByID(c.org_id)) org_name = o->item.name();
        *out->mutable_item() = t.item;
        out->set_jwt(fakecp::MintAPIToken(issued->id, c.org_id, org_name, req.name()));
        return Status::OK;
      });
  detail::Serve<pb::ProductAPITokenServiceListRequest, pb::ProductAPITokenServiceListResponse>(
      server, model, kProduct + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (!m.Product(c.org_id, req.product_id())) return fakecp::NotFound("product");
        for (auto& t : m.product_tokens) {
          if (t.org_id != c.org_id || t.item.product_id() != req.product_id()) continue;
          if (!req.include_revoked() && t.item.has_revoked_at()) continue;
          for (const auto& issued : m.cp().tokens)
            if (issued.id == t.item.id() && issued.last_used_at)
              *t.item.mutable_last_used_at() = fakecp::TimestampOf(*issued.last_used_at);
          if (TokenExpired(t.item.expires_at(), t.item.has_expires_at()) && !req.include_revoked())
            continue;
          *out->add_result() = t.item;
        }
        return Status::OK;
      });
  detail::Serve<pb::ProductAPITokenServiceRevokeRequest, pb::ProductAPITokenServiceRevokeResponse>(
      server, model, kProduct + "Revoke", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        for (auto& t : m.product_tokens) {
          if (t.org_id != c.org_id || t.item.product_id() != req.product_id() ||
              t.item.id() != req.id() || t.item.has_revoked_at())
            continue;
          *t.item.mutable_revoked_at() = detail::Now();
          RevokeIssued(m, t.item.id());
          return Status::OK;
        }
        return fakecp::NotFound("token");
      });
}

}  // namespace qb::fakebackend
