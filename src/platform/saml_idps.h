// The platform-wide catalogue of SAML identity providers, each
// authoritative for a set of e-mail domains: list, get, create, update and
// delete. The backend fetches or reads the provider's metadata (a URL or
// the XML document) and answers its entity id, sign-on URL and
// certificate. Records use snake-case keys.
//
//   platform::AdminSAMLIdpCreate c(opts, {.name = "corp", .email_domains = {"corp.example"},
//                                         .metadata_url = "https://idp.example/metadata"});
//   auto r = TRY(c.Run(ctx));   // r.item->entity_id
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/saml_idp.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

struct AdminSAMLIdpItem {
  std::string id, name, entity_id, sso_url, certificate;
  std::optional<std::vector<std::string>> email_domains;  // none: null
  bool sign_requests = false, want_assertions_signed = false, enabled = false;
  std::string created_at, updated_at;
};
struct AdminSAMLIdpResult {
  std::optional<AdminSAMLIdpItem> item;
};
using AdminSAMLIdpCreateResult = AdminSAMLIdpResult;
using AdminSAMLIdpGetResult = AdminSAMLIdpResult;
using AdminSAMLIdpUpdateResult = AdminSAMLIdpResult;
struct AdminSAMLIdpListResult {
  std::vector<AdminSAMLIdpItem> items;
};

base::Json ToJson(const AdminSAMLIdpItem& v);
base::Json ToJson(const AdminSAMLIdpResult& v);
base::Json ToJson(const AdminSAMLIdpListResult& v);
AdminSAMLIdpItem AdminSAMLIdpItemOf(const backend::v1::SAMLIDPItem& i);

struct AdminSAMLIdpCreateOpts {
  std::string name;
  std::vector<std::string> email_domains;
  std::string metadata_url;
  std::string metadata_xml;  // the document's bytes
  std::optional<bool> sign_requests, want_assertions_signed;
};

struct AdminSAMLIdpUpdateOpts {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> email_domains;
  bool replace_email_domains = false;
  std::optional<std::string> metadata_url;
  std::string metadata_xml;
  std::optional<bool> sign_requests, want_assertions_signed, enabled;
};

class AdminSAMLIdpList {
 public:
  explicit AdminSAMLIdpList(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<AdminSAMLIdpListResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
};

class AdminSAMLIdpGet {
 public:
  AdminSAMLIdpGet(const ActionOpts& cfg, std::string id) : cfg_(cfg), id_(std::move(id)) {}
  base::Result<AdminSAMLIdpGetResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string id_;
};

class AdminSAMLIdpCreate {
 public:
  AdminSAMLIdpCreate(const ActionOpts& cfg, AdminSAMLIdpCreateOpts opts)
      : cfg_(cfg), opts_(std::move(opts)) {}
  base::Result<AdminSAMLIdpCreateResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  AdminSAMLIdpCreateOpts opts_;
};

class AdminSAMLIdpUpdate {
 public:
  AdminSAMLIdpUpdate(const ActionOpts& cfg, AdminSAMLIdpUpdateOpts opts)
      : cfg_(cfg), opts_(std::move(opts)) {}
  base::Result<AdminSAMLIdpUpdateResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  AdminSAMLIdpUpdateOpts opts_;
};

class AdminSAMLIdpDelete {
 public:
  AdminSAMLIdpDelete(const ActionOpts& cfg, std::string id) : cfg_(cfg), id_(std::move(id)) {}
  base::Status Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string id_;
};

}  // namespace qb::platform
