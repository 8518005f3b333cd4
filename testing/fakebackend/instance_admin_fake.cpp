// FeatureFlagService and SAMLIDPService, the instance administrator's: flags
// with a global value and per-organisation overrides (an override needs the
// global value first), and the SAML identity providers, whose metadata XML
// gives the entity id, sign-on URL and certificate.
#include <regex>

#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kFlags = "/backend.v1.FeatureFlagService/";
const std::string kSAML = "/backend.v1.SAMLIDPService/";

FakeFeatureFlag* FlagOf(Model& m, const std::string& name, const std::string& org_id) {
  for (auto& f : m.feature_flags)
    if (f.item.name() == name && f.item.org_id() == org_id) return &f;
  return nullptr;
}

// The first match of a pattern's group in the document, or empty.
std::string FirstMatch(const std::string& xml, const char* pattern) {
  std::smatch m;
  if (std::regex_search(xml, m, std::regex(pattern))) return m[1].str();
  return "";
}

Status ReadMetadata(const std::string& xml, pb::SAMLIDPItem* item) {
  std::string entity =
      FirstMatch(xml, R"re(<(?:\w+:)?EntityDescriptor[^>]*\sentityID="([^"]+)")re");
  if (entity.empty())
    return Status(StatusCode::INVALID_ARGUMENT, "metadata has no EntityDescriptor entityID");
  item->set_entity_id(entity);
  item->set_sso_url(
      FirstMatch(xml, R"re(<(?:\w+:)?SingleSignOnService[^>]*\sLocation="([^"]+)")re"));
  std::string cert = FirstMatch(xml, R"re(<(?:\w+:)?X509Certificate>\s*([^<]*?)\s*</)re");
  cert.erase(
      std::remove_if(cert.begin(), cert.end(), [](char ch) { return std::isspace(uint8_t(ch)); }),
      cert.end());
  item->set_certificate(cert);
  return Status::OK;
}

template <class Req>
Status SetMetadata(const Req& req, FakeSAMLIDP* idp) {
  if (req.has_metadata_xml()) {
    idp->metadata_url.clear();
    return ReadMetadata(req.metadata_xml(), &idp->item);
  }
  if (req.has_metadata_url()) {
    // No outside fetch here: the address stands for the provider.
    idp->metadata_url = req.metadata_url();
    idp->item.set_entity_id(req.metadata_url());
  }
  return Status::OK;
}

FakeSAMLIDP* IdPOf(Model& m, const std::string& id) {
  for (auto& i : m.saml_idps)
    if (i.item.id() == id) return &i;
  return nullptr;
}

}  // namespace

void InstallInstanceAdmin(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::FeatureFlagServiceListRequest, pb::FeatureFlagServiceListResponse>(
      server, model, kFlags + "List", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        std::string org_id;
        if (req.has_org_name()) {
          fakecp::FakeOrg* o = m.cp().OrgByName(req.org_name());
          if (!o) return fakecp::NotFound("organization " + req.org_name());
          org_id = o->item.id();
        }
        std::vector<pb::FeatureFlagItem> all;
        for (const auto& f : m.feature_flags) {
          if (req.has_name() && !detail::ContainsFold(f.item.name(), req.name())) continue;
          // Every organisation's values, or the global ones and those of
          // the organisation asked for.
          if (req.has_org_name() && !f.item.org_id().empty() && f.item.org_id() != org_id) continue;
          all.push_back(f.item);
        }
        for (auto& f : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_result() = std::move(f);
        return Status::OK;
      });
  detail::Serve<pb::FeatureFlagServiceSetRequest, pb::FeatureFlagServiceSetResponse>(
      server, model, kFlags + "Set", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        std::string org_id, org_name;
        if (req.has_org_name()) {
          fakecp::FakeOrg* o = m.cp().OrgByName(req.org_name());
          if (!o) return fakecp::NotFound("organization " + req.org_name());
          if (!FlagOf(m, req.name(), ""))
            return Status(StatusCode::FAILED_PRECONDITION,
                          "feature flag " + req.name() + " has no global value");
          org_id = o->item.id();
          org_name = o->item.name();
        }
        FakeFeatureFlag* f = FlagOf(m, req.name(), org_id);
        if (!f) {
          FakeFeatureFlag n;
          n.item.set_id(fakecp::NewUUID());
          n.item.set_name(req.name());
          n.item.set_org_id(org_id);
          n.item.set_org_name(org_name);
          *n.item.mutable_created_at() = detail::Now();
          m.feature_flags.push_back(n);
          f = &m.feature_flags.back();
        }
        f->item.set_enabled(req.enabled());
        *f->item.mutable_updated_at() = detail::Now();
        *out->mutable_result() = f->item;
        return Status::OK;
      });
  detail::Serve<pb::FeatureFlagServiceRemoveRequest, pb::FeatureFlagServiceRemoveResponse>(
      server, model, kFlags + "Remove", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        size_t n = 0;
        if (req.has_org_name()) {
          fakecp::FakeOrg* o = m.cp().OrgByName(req.org_name());
          if (!o) return fakecp::NotFound("organization " + req.org_name());
          n = std::erase_if(m.feature_flags, [&](const FakeFeatureFlag& f) {
            return f.item.name() == req.name() && f.item.org_id() == o->item.id();
          });
        } else {
          n = std::erase_if(m.feature_flags,
                            [&](const FakeFeatureFlag& f) { return f.item.name() == req.name(); });
        }
        return n ? Status::OK : fakecp::NotFound("feature flag");
      });

  detail::Serve<pb::SAMLIDPServiceListRequest, pb::SAMLIDPServiceListResponse>(
      server, model, kSAML + "List", Access::kUser,
      [](Model& m, const Caller& c, const auto&, auto* out) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        for (const auto& i : m.saml_idps) *out->add_result() = i.item;
        return Status::OK;
      });
  detail::Serve<pb::SAMLIDPServiceGetRequest, pb::SAMLIDPServiceGetResponse>(
      server, model, kSAML + "Get", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        FakeSAMLIDP* i = IdPOf(m, req.id());
        if (!i) return fakecp::NotFound("saml idp");
        *out->mutable_result() = i->item;
        return Status::OK;
      });
  detail::Serve<pb::SAMLIDPServiceCreateRequest, pb::SAMLIDPServiceCreateResponse>(
      server, model, kSAML + "Create", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        for (const auto& i : m.saml_idps)
          if (i.item.name() == req.name())
            return Status(StatusCode::ALREADY_EXISTS, "saml idp " + req.name() + " already exists");
        FakeSAMLIDP idp;
        idp.item.set_id(fakecp::NewUUID());
        idp.item.set_name(req.name());
        *idp.item.mutable_email_domains() = req.email_domains();
        idp.item.set_sign_requests(req.has_sign_requests() && req.sign_requests());
        idp.item.set_want_assertions_signed(!req.has_want_assertions_signed() ||
                                            req.want_assertions_signed());
        idp.item.set_enabled(true);
        *idp.item.mutable_created_at() = detail::Now();
        if (auto st = SetMetadata(req, &idp); !st.ok()) return st;
        m.saml_idps.push_back(idp);
        *out->mutable_result() = idp.item;
        return Status::OK;
      });
  detail::Serve<pb::SAMLIDPServiceUpdateRequest, pb::SAMLIDPServiceUpdateResponse>(
      server, model, kSAML + "Update", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        FakeSAMLIDP* i = IdPOf(m, req.id());
        if (!i) return fakecp::NotFound("saml idp");
        FakeSAMLIDP next = *i;
        if (req.has_name()) next.item.set_name(req.name());
        if (req.replace_email_domains()) {
          *next.item.mutable_email_domains() = req.email_domains();
        } else {
          for (const auto& d : req.email_domains())
            if (std::find(next.item.email_domains().begin(), next.item.email_domains().end(), d) ==
                next.item.email_domains().end())
              next.item.add_email_domains(d);
        }
        if (req.has_sign_requests()) next.item.set_sign_requests(req.sign_requests());
        if (req.has_want_assertions_signed())
          next.item.set_want_assertions_signed(req.want_assertions_signed());
        if (req.has_enabled()) next.item.set_enabled(req.enabled());
        if (auto st = SetMetadata(req, &next); !st.ok()) return st;
        *next.item.mutable_updated_at() = detail::Now();
        *i = next;
        *out->mutable_result() = i->item;
        return Status::OK;
      });
  detail::Serve<pb::SAMLIDPServiceDeleteRequest, pb::SAMLIDPServiceDeleteResponse>(
      server, model, kSAML + "Delete", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        if (auto st = detail::InstanceAdminOnly(m, c); !st.ok()) return st;
        auto n = std::erase_if(m.saml_idps,
                               [&](const FakeSAMLIDP& i) { return i.item.id() == req.id(); });
        return n ? Status::OK : fakecp::NotFound("saml idp");
      });
}

}  // namespace qb::fakebackend
