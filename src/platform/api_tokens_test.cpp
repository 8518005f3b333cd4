/*
 * Runs the API token actions against a testing::Backend and checks the results handed back as well
 * as the requests it recorded. The instance test creates, revokes, lists and again revokes one
 * token, so its steps depend on their order. The product test does the like under a product, and
 * also uses the issued jwt as the credential of a second set of options. A separate table covers
 * how a duration is split into seconds and nanos.
 */
#include <gtest/gtest.h>

#include "platform/api_tokens.h"
#include "platform/backend_fixture_test.h"
#include "platform/products.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using std::chrono::hours;
using std::chrono::milliseconds;
using testing::kCtx;
const std::string kInstance = "/backend.v1.InstanceAPITokenService/";
const std::string kProduct = "/backend.v1.ProductAPITokenService/";

TEST(APITokens, ExpiryInSecondsAndNanos) {
  // Both parts of a protobuf Duration must share a sign: -1500 ms is -1 s and -500000000 ns, not
  // -2 s and +500000000 ns.
  struct Case {
    base::Nanos in;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {{hours(168), 604800, 0},
               {milliseconds(1500), 1, 500000000},
               {milliseconds(-1500), -1, -500000000},
               {base::Nanos(7), 0, 7}};
  for (const auto& c : cases) {
    auto d = DurationOf(c.in);
    EXPECT_EQ(d.seconds(), c.seconds);
    EXPECT_EQ(d.nanos(), c.nanos);
  }
}

TEST(APITokens, InstanceTokensAreTheAdministrators) {
  testing::Backend b;
  auto created = AdminAPITokenCreate(b.opts, "ci", "", std::nullopt).Run(kCtx);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(created->jwt.empty());
  auto sent = b.Requests<pb::InstanceAPITokenServiceCreateRequest>(kInstance + "Create");
  // Presence is tested, not content: an empty description and a nullopt expiry must stay unset in
  // the request.
  EXPECT_FALSE(sent[0].has_description());
  EXPECT_FALSE(sent[0].has_expires_in());
  auto j = ToJson(*created);
  EXPECT_FALSE(j["token"].contains("expires_at"));
  EXPECT_FALSE(j["token"].contains("description"));
  EXPECT_NE(j["token"]["created_at"], "");

  // Revoking keeps the record: the live list below drops the token, while the full list still
  // holds it with revoked_at set.
  ASSERT_TRUE(AdminAPITokenRevoke(b.opts, created->token.id).Run(kCtx));
  auto live = AdminAPITokenList(b.opts, false).Run(kCtx);
  ASSERT_TRUE(live);
  EXPECT_EQ(ToJson(*live).dump(), R"({"tokens":[]})");
  auto all = AdminAPITokenList(b.opts, true).Run(kCtx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->tokens.size(), 1u);
  EXPECT_TRUE(all->tokens[0].revoked_at);
  // Searching the whole dumped text finds a jwt at whatever depth it might appear.
  EXPECT_FALSE(ToJson(*all).dump().contains("jwt"));
  auto again = AdminAPITokenRevoke(b.opts, created->token.id).Run(kCtx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("revoke instance token: not_found"));

  testing::Backend viewer("u-3");
  auto denied = AdminAPITokenList(viewer.opts, false).Run(kCtx);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Message().starts_with("list instance tokens: permission_denied"));
  // Default options fail while the client is created, before the list call, hence the different
  // prefix.
  ActionOpts none;
  EXPECT_TRUE(AdminAPITokenList(none, false)
                  .Run(kCtx)
                  .error()
                  .Message()
                  .starts_with("create client: error: code = 401"));
}

TEST(APITokens, ProductTokensWorkUntilRevoked) {
  testing::Backend b;
  ASSERT_TRUE(ProductCreate(b.opts, "shop", "").Run(kCtx));
  auto empty = ProductAPITokenList(b.opts, "shop", false).Run(kCtx);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(ToJson(*empty).dump(), R"({"tokens":[]})");

  auto created = ProductAPITokenCreate(b.opts, "shop", "deploy", "for CD", hours(168)).Run(kCtx);
  ASSERT_TRUE(created) << created.error().Message();
  auto sent = b.Requests<pb::ProductAPITokenServiceCreateRequest>(kProduct + "Create");
  EXPECT_EQ(sent[0].expires_in().seconds(), 604800);
  EXPECT_EQ(sent[0].expires_in().nanos(), 0);
  EXPECT_EQ(sent[0].description(), "for CD");
  EXPECT_EQ(created->token.product_name, "shop");
  EXPECT_TRUE(created->token.expires_at);

  // The issued token reaches the backend as the organisation.
  frame::ActionsOpts as_token = b.global;
  // as_token is a copy, so b.opts keeps its own credentials and can still revoke this token below.
  as_token.auth_token_raw = created->jwt;
  auto token_opts = NewActionOpts(&as_token, {.platform_api = b.server->URL()}, "");
  ASSERT_TRUE(token_opts);
  ASSERT_TRUE(ProductList(*token_opts, std::nullopt).Run(kCtx, 1, 10));

  ASSERT_TRUE(ProductAPITokenRevoke(b.opts, "shop", created->token.id).Run(kCtx));
  // The same token_opts worked before the revoke, so the refusal can only come from the token's
  // new state.
  auto refused = ProductList(*token_opts, std::nullopt).Run(kCtx, 1, 10);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("unauthenticated"), std::string::npos);

  // Counting calls before and after shows that an unknown product name stops the action before it
  // asks for tokens.
  size_t calls = b.server->CallsOf(kProduct + "List").size();
  auto unknown = ProductAPITokenList(b.opts, "nope", true).Run(kCtx);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "product \"nope\" not found");
  EXPECT_EQ(b.server->CallsOf(kProduct + "List").size(), calls);
}

}  // namespace
}  // namespace qb::platform
