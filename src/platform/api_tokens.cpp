/*
 * Carries out the create, list and revoke actions on API tokens and turns the backend's records
 * into plain items and JSON. Each Run gets its client from the options, fills a request, sends it
 * and converts the answer; a failing step returns at once with the name of that step in the error.
 * The product actions first go through ProductTokenTargetOf, which turns the product's name into
 * the ID their requests need. The two item builders and PutTokenTimes are shared, so created and
 * listed tokens look alike.
 */
#include "platform/api_tokens.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

// Presence is passed in because reading an unset protobuf message field yields a default instance,
// not null. Without the flag a token that never expires would seem to have a time.
template <class M>
std::optional<std::string> TokenTimeIf(bool has, const M& t) {
  if (!has) return std::nullopt;
  return ToTimestamp(&t);
}

// An unset time leaves its key out instead of writing null. created_at is written even when it is
// an empty string.
void PutTokenTimes(base::Json& j, const std::string& created_at,
                   const std::optional<std::string>& expires_at,
                   const std::optional<std::string>& revoked_at,
                   const std::optional<std::string>& last_used_at) {
  j["created_at"] = created_at;
  if (expires_at) j["expires_at"] = *expires_at;
  if (revoked_at) j["revoked_at"] = *revoked_at;
  if (last_used_at) j["last_used_at"] = *last_used_at;
}

// What a product action needs for its call. The client is a plain pointer that nothing here frees.
struct ProductTokenTarget {
  const platformapi::ProductAPITokenServiceClient* tokens;
  std::string product_id;
};

// The name is resolved before the token client is asked for, so an unknown product ends the action
// without any token request.
base::Result<ProductTokenTarget> ProductTokenTargetOf(const base::Context& ctx,
                                                      const ActionOpts& cfg,
                                                      const std::string& product) {
  auto products = TRY_WRAP("create client", cfg.GetProductsClient());
  // Passed on without a step name, unlike the client errors around it.
  std::string id = TRY(ResolveProductByName(ctx, *products, product));
  auto tokens = TRY_WRAP("create client", cfg.GetProductAPITokenClient());
  return ProductTokenTarget{tokens, std::move(id)};
}

}  // namespace

// 90.5 s is 90,500,000,000 ns and gives 90 and 500,000,000; -1.5 s gives -1 and -500,000,000. The
// remainder stays below a billion in size, so the cast to 32 bits loses nothing.
google::protobuf::Duration DurationOf(base::Nanos d) {
  google::protobuf::Duration out;
  int64_t n = d.count();
  out.set_seconds(n / 1'000'000'000);
  out.set_nanos(static_cast<int32_t>(n % 1'000'000'000));
  return out;
}

base::Json ToJson(const AdminAPITokenItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  // An empty description drops the key, so readers must not count on it.
  if (!v.description.empty()) j["description"] = v.description;
  PutTokenTimes(j, v.created_at, v.expires_at, v.revoked_at, v.last_used_at);
  return j;
}

base::Json ToJson(const ProductAPITokenItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}};
  if (!v.description.empty()) j["description"] = v.description;
  // Unlike the description, the product's ID and name are written even when empty.
  j["product_id"] = v.product_id;
  j["product_name"] = v.product_name;
  PutTokenTimes(j, v.created_at, v.expires_at, v.revoked_at, v.last_used_at);
  return j;
}

// The result holds the JWT in plain text, so whoever prints or logs this JSON gives out the
// credential.
base::Json ToJson(const AdminAPITokenCreateResult& v) {
  return {{"token", ToJson(v.token)}, {"jwt", v.jwt}};
}
base::Json ToJson(const ProductAPITokenCreateResult& v) {
  return {{"token", ToJson(v.token)}, {"jwt", v.jwt}};
}
// The list sits under a "tokens" key and is not a bare array.
base::Json ToJson(const AdminAPITokenListResult& v) {
  return {{"tokens", detail::ListJson(v.tokens)}};
}
base::Json ToJson(const ProductAPITokenListResult& v) {
  return {{"tokens", detail::ListJson(v.tokens)}};
}

// The values are matched to the struct by position. Neighbouring members share a type, so a
// changed order in either place would still compile and silently mix up the fields.
AdminAPITokenItem AdminAPITokenItemOf(const pb::InstanceAPITokenItem& t) {
  return {t.id(),
          t.name(),
          t.description(),
          t.has_created_at() ? ToTimestamp(&t.created_at()) : "",
          TokenTimeIf(t.has_expires_at(), t.expires_at()),
          TokenTimeIf(t.has_revoked_at(), t.revoked_at()),
          TokenTimeIf(t.has_last_used_at(), t.last_used_at())};
}

// Also filled by position, with product_id and product_name between the description and the times.
// A missing created_at becomes an empty string, while the other times become nullopt.
ProductAPITokenItem ProductAPITokenItemOf(const pb::ProductAPITokenItem& t) {
  return {t.id(),
          t.name(),
          t.description(),
          t.product_id(),
          t.product_name(),
          t.has_created_at() ? ToTimestamp(&t.created_at()) : "",
          TokenTimeIf(t.has_expires_at(), t.expires_at()),
          TokenTimeIf(t.has_revoked_at(), t.revoked_at()),
          TokenTimeIf(t.has_last_used_at(), t.last_used_at())};
}

base::Result<AdminAPITokenCreateResult> AdminAPITokenCreate::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetInstanceAPITokenClient());
  pb::InstanceAPITokenServiceCreateRequest req;
  req.set_name(name_);
  // Empty text and a missing expiry are left unset in the request, not sent as empty values.
  if (!description_.empty()) req.set_description(description_);
  if (expires_in_) *req.mutable_expires_in() = DurationOf(*expires_in_);
  auto resp = TRY_WRAP("create instance token", client->Create(ctx, req));
  // The instance answer nests item and JWT under result(); the product answer has them at the top
  // level.
  return AdminAPITokenCreateResult{AdminAPITokenItemOf(resp.result().item()), resp.result().jwt()};
}

base::Result<AdminAPITokenListResult> AdminAPITokenList::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetInstanceAPITokenClient());
  pb::InstanceAPITokenServiceListRequest req;
  // Sent both ways, true or false; the filtering is left to the backend, and no record is dropped
  // here.
  req.set_include_revoked(include_revoked_);
  auto resp = TRY_WRAP("list instance tokens", client->List(ctx, req));
  AdminAPITokenListResult out;
  for (const auto& t : resp.result()) out.tokens.push_back(AdminAPITokenItemOf(t));
  return out;
}

base::Status AdminAPITokenRevoke::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetInstanceAPITokenClient());
  pb::InstanceAPITokenServiceRevokeRequest req;
  req.set_id(id_);
  // The answer is not used: success means only that the call returned no error.
  TRY_WRAP("revoke instance token", client->Revoke(ctx, req));
  return base::Ok();
}

base::Result<ProductAPITokenCreateResult> ProductAPITokenCreate::Run(
    const base::Context& ctx) const {
  // The name is looked up on each Run and not kept, so every call makes that request first.
  ProductTokenTarget c = TRY(ProductTokenTargetOf(ctx, cfg_, product_name_));
  pb::ProductAPITokenServiceCreateRequest req;
  req.set_product_id(c.product_id);
  req.set_name(name_);
  if (!description_.empty()) req.set_description(description_);
  if (expires_in_) *req.mutable_expires_in() = DurationOf(*expires_in_);
  auto resp = TRY_WRAP("create product token", c.tokens->Create(ctx, req));
  return ProductAPITokenCreateResult{ProductAPITokenItemOf(resp.item()), resp.jwt()};
}

base::Result<ProductAPITokenListResult> ProductAPITokenList::Run(const base::Context& ctx) const {
  ProductTokenTarget c = TRY(ProductTokenTargetOf(ctx, cfg_, product_name_));
  pb::ProductAPITokenServiceListRequest req;
  req.set_product_id(c.product_id);
  // Narrowed by the product ID as well as by this flag; both go to the backend.
  req.set_include_revoked(include_revoked_);
  auto resp = TRY_WRAP("list product tokens", c.tokens->List(ctx, req));
  ProductAPITokenListResult out;
  for (const auto& t : resp.result()) out.tokens.push_back(ProductAPITokenItemOf(t));
  return out;
}

base::Status ProductAPITokenRevoke::Run(const base::Context& ctx) const {
  ProductTokenTarget c = TRY(ProductTokenTargetOf(ctx, cfg_, product_name_));
  pb::ProductAPITokenServiceRevokeRequest req;
  // The token's ID is sent along with the product's, so the request names both.
  req.set_product_id(c.product_id);
  req.set_id(id_);
  TRY_WRAP("revoke product token", c.tokens->Revoke(ctx, req));
  return base::Ok();
}

}  // namespace qb::platform
