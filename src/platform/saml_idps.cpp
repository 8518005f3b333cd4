/*
 * Carries out the admin actions on SAML identity providers and turns the answers into records and
 * JSON. Each Run gets a client from the stored options, fills a request, makes one call and
 * converts the reply; TRY_WRAP leaves Run early on failure, with the step's text put before the
 * error. Get, create and update share one result shape, in which an answer without a provider
 * gives an empty item. Optional settings are copied into a request only when the caller gave them.
 */
#include "platform/saml_idps.h"

namespace qb::platform {

namespace pb = backend::v1;

base::Json ToJson(const AdminSAMLIdpItem& v) {
  base::Json j = {
      {"id", v.id}, {"name", v.name}, {"entity_id", v.entity_id}, {"sso_url", v.sso_url}};
  if (!v.certificate.empty()) j["certificate"] = v.certificate;
  // The key is always written, with null when there are no domains, whereas an empty certificate
  // or update time drops its key.
  j["email_domains"] = v.email_domains ? base::Json(*v.email_domains) : base::Json(nullptr);
  j["sign_requests"] = v.sign_requests;
  j["want_assertions_signed"] = v.want_assertions_signed;
  j["enabled"] = v.enabled;
  j["created_at"] = v.created_at;
  if (!v.updated_at.empty()) j["updated_at"] = v.updated_at;
  return j;
}

base::Json ToJson(const AdminSAMLIdpResult& v) { return {{"item", detail::OrNull(v.item)}}; }

base::Json ToJson(const AdminSAMLIdpListResult& v) {
  return {{"items", detail::ListJson(v.items)}};
}

AdminSAMLIdpItem AdminSAMLIdpItemOf(const pb::SAMLIDPItem& i) {
  AdminSAMLIdpItem out;
  out.id = i.id();
  out.name = i.name();
  out.entity_id = i.entity_id();
  out.sso_url = i.sso_url();
  out.certificate = i.certificate();
  // An empty list leaves the optional unset, so the JSON shows null and not [].
  if (!i.email_domains().empty())
    out.email_domains.emplace(i.email_domains().begin(), i.email_domains().end());
  out.sign_requests = i.sign_requests();
  out.want_assertions_signed = i.want_assertions_signed();
  out.enabled = i.enabled();
  // A missing time becomes an empty string. ToJson still writes created_at in that case but leaves
  // updated_at out.
  out.created_at = i.has_created_at() ? ToTimestamp(&i.created_at()) : "";
  out.updated_at = i.has_updated_at() ? ToTimestamp(&i.updated_at()) : "";
  return out;
}

namespace {

// The get, create and update responses are separate message types with the same result field, so
// one template serves all three.
template <class Resp>
AdminSAMLIdpResult SAMLIdpResultOf(const Resp& resp) {
  AdminSAMLIdpResult out;
  if (resp.has_result()) out.item = AdminSAMLIdpItemOf(resp.result());
  return out;
}

}  // namespace

base::Result<AdminSAMLIdpListResult> AdminSAMLIdpList::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetSAMLIDPClient());
  auto resp = TRY_WRAP("list saml idps", client->List(ctx, {}));
  AdminSAMLIdpListResult out;
  for (const auto& i : resp.result()) out.items.push_back(AdminSAMLIdpItemOf(i));
  return out;
}

base::Result<AdminSAMLIdpGetResult> AdminSAMLIdpGet::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetSAMLIDPClient());
  pb::SAMLIDPServiceGetRequest req;
  req.set_id(id_);
  auto resp = TRY_WRAP("get saml idp", client->Get(ctx, req));
  return SAMLIdpResultOf(resp);
}

base::Result<AdminSAMLIdpCreateResult> AdminSAMLIdpCreate::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetSAMLIDPClient());
  pb::SAMLIDPServiceCreateRequest req;
  req.set_name(opts_.name);
  for (const auto& d : opts_.email_domains) req.add_email_domains(d);
  if (opts_.sign_requests) req.set_sign_requests(*opts_.sign_requests);
  if (opts_.want_assertions_signed) req.set_want_assertions_signed(*opts_.want_assertions_signed);
  // The URL wins when both sources are given, and the XML is then not sent. With neither, the
  // action fails here, before the create call is made.
  if (!opts_.metadata_url.empty())
    req.set_metadata_url(opts_.metadata_url);
  else if (!opts_.metadata_xml.empty())
    req.set_metadata_xml(opts_.metadata_xml);
  else
    return base::Fail("metadata source is required: provide --metadata-url or --metadata-xml-file");
  auto resp = TRY_WRAP("create saml idp", client->Create(ctx, req));
  return SAMLIdpResultOf(resp);
}

base::Result<AdminSAMLIdpUpdateResult> AdminSAMLIdpUpdate::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetSAMLIDPClient());
  pb::SAMLIDPServiceUpdateRequest req;
  req.set_id(opts_.id);
  if (opts_.name) req.set_name(*opts_.name);
  for (const auto& d : opts_.email_domains) req.add_email_domains(d);
  // Sent on every update, unlike the optional settings around it, since it tells the backend how
  // to treat the domains added above.
  req.set_replace_email_domains(opts_.replace_email_domains);
  if (opts_.sign_requests) req.set_sign_requests(*opts_.sign_requests);
  if (opts_.want_assertions_signed) req.set_want_assertions_signed(*opts_.want_assertions_signed);
  if (opts_.enabled) req.set_enabled(*opts_.enabled);
  // The URL counts as given once the optional is set, even to an empty string, and then hides the
  // XML. Having neither is fine here: the request just carries no metadata.
  if (opts_.metadata_url)
    req.set_metadata_url(*opts_.metadata_url);
  else if (!opts_.metadata_xml.empty())
    req.set_metadata_xml(opts_.metadata_xml);
  auto resp = TRY_WRAP("update saml idp", client->Update(ctx, req));
  return SAMLIdpResultOf(resp);
}

base::Status AdminSAMLIdpDelete::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetSAMLIDPClient());
  pb::SAMLIDPServiceDeleteRequest req;
  req.set_id(id_);
  // The reply holds nothing that the caller gets; only failure matters.
  TRY_WRAP("delete saml idp", client->Delete(ctx, req));
  return base::Ok();
}

}  // namespace qb::platform
