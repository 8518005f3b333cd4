// API tokens the backend issues: instance tokens, which instance
// administrators manage, and product tokens, scoped to one product named
// by its name. Only a create answer carries the token itself (a JWT);
// lists carry the records without it. These records use snake-case keys.
//
//   platform::ProductAPITokenCreate c(opts, "shop", "ci", "", std::chrono::hours(168));
//   auto r = TRY(c.Run(ctx));   // r.jwt, r.token.expires_at
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/instanceapitoken.pb.h"
#include "backend/v1/product_api_token.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

// An instance token's record as shown to users, with times already turned into text. created_at is
// empty if the backend sent none.
struct AdminAPITokenItem {
  std::string id, name, description, created_at;
  // nullopt means the backend gave no such time, and ToJson then omits the key.
  std::optional<std::string> expires_at, revoked_at, last_used_at;
};
// The member order matters here and in the struct above: the ItemOf functions fill both by
// position.
struct ProductAPITokenItem {
  std::string id, name, description, product_id, product_name, created_at;
  std::optional<std::string> expires_at, revoked_at, last_used_at;
};
// The only instance result with the JWT in it; keep it from the create answer, as listing does not
// return it.
struct AdminAPITokenCreateResult {
  AdminAPITokenItem token;
  std::string jwt;
};
struct ProductAPITokenCreateResult {
  ProductAPITokenItem token;
  std::string jwt;
};
// An empty vector is a normal result and not an error.
struct AdminAPITokenListResult {
  std::vector<AdminAPITokenItem> tokens;
};
struct ProductAPITokenListResult {
  std::vector<ProductAPITokenItem> tokens;
};

// The overloads for results call those for items, so a key added to an item shows in create and
// list output alike.
base::Json ToJson(const AdminAPITokenItem& v);
base::Json ToJson(const ProductAPITokenItem& v);
base::Json ToJson(const AdminAPITokenCreateResult& v);
base::Json ToJson(const ProductAPITokenCreateResult& v);
base::Json ToJson(const AdminAPITokenListResult& v);
base::Json ToJson(const ProductAPITokenListResult& v);

// Convert one backend record; used for the answers of both create and list.
AdminAPITokenItem AdminAPITokenItemOf(const backend::v1::InstanceAPITokenItem& t);
ProductAPITokenItem ProductAPITokenItemOf(const backend::v1::ProductAPITokenItem& t);
// Seconds truncated toward zero and the remainder in nanos, both with the
// duration's sign.
google::protobuf::Duration DurationOf(base::Nanos d);

// Run changes no member, so an object can be run again, but each run sends a new create request.
class AdminAPITokenCreate {
 public:
  // Without expires_in the request carries no expiry. A length such as hours(168) is held in
  // nanoseconds and sent as 604,800 seconds.
  AdminAPITokenCreate(const ActionOpts& cfg, std::string name, std::string description,
                      std::optional<base::Nanos> expires_in)
      : cfg_(cfg),
        name_(std::move(name)),
        description_(std::move(description)),
        expires_in_(expires_in) {}
  base::Result<AdminAPITokenCreateResult> Run(const base::Context& ctx) const;

 private:
  // A copy of the options, so the action does not depend on the caller's object staying alive.
  ActionOpts cfg_;
  std::string name_, description_;
  std::optional<base::Nanos> expires_in_;
};

// Gives back the tokens in the order the backend sent them.
class AdminAPITokenList {
 public:
  AdminAPITokenList(const ActionOpts& cfg, bool include_revoked)
      : cfg_(cfg), include_revoked_(include_revoked) {}
  base::Result<AdminAPITokenListResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  bool include_revoked_;
};

// Takes the token's ID, not its name; the ID is found in the create result or a list.
class AdminAPITokenRevoke {
 public:
  AdminAPITokenRevoke(const ActionOpts& cfg, std::string id) : cfg_(cfg), id_(std::move(id)) {}
  base::Status Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string id_;
};

// The product is given by name and looked up when Run is called, so a wrong name shows up there
// and not in the constructor.
class ProductAPITokenCreate {
 public:
  // Product name, token name and description are all strings in a row; the compiler won't notice
  // if two are swapped.
  ProductAPITokenCreate(const ActionOpts& cfg, std::string product_name, std::string name,
                        std::string description, std::optional<base::Nanos> expires_in)
      : cfg_(cfg),
        product_name_(std::move(product_name)),
        name_(std::move(name)),
        description_(std::move(description)),
        expires_in_(expires_in) {}
  base::Result<ProductAPITokenCreateResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_name_, name_, description_;
  std::optional<base::Nanos> expires_in_;
};

// One product per object; there is no way here to list across products.
class ProductAPITokenList {
 public:
  ProductAPITokenList(const ActionOpts& cfg, std::string product_name, bool include_revoked)
      : cfg_(cfg), product_name_(std::move(product_name)), include_revoked_(include_revoked) {}
  base::Result<ProductAPITokenListResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_name_;
  bool include_revoked_;
};

class ProductAPITokenRevoke {
 public:
  // The product comes first, by name, then the token, by ID; both are plain strings and easily
  // swapped.
  ProductAPITokenRevoke(const ActionOpts& cfg, std::string product_name, std::string id)
      : cfg_(cfg), product_name_(std::move(product_name)), id_(std::move(id)) {}
  base::Status Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_name_, id_;
};

}  // namespace qb::platform
