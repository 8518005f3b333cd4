// The current-context query and account deletion against the fake.
#include "admin/context.h"
#include "admin/referrer.h"

#include <gtest/gtest.h>

#include "admin/fake_control_plane_test.h"
#include "api/error_reason.h"
#include "base/json.h"
#include "controlplane/v1/context.pb.h"
#include "controlplane/v1/referrer.pb.h"
#include "fakecp/fakecp.h"
#include "fakecp/referrer_fake.h"
#include "frame/connection.h"

namespace qb::admin {
namespace {

class ContextTest : public FakeControlPlaneTest {};

TEST_F(ContextTest, ConvertsWhatTheControlPlaneSays) {
  controlplane::v1::ContextServiceCurrentResponse resp;
  auto* r = resp.mutable_result();
  r->mutable_current_user()->set_id("u-1");
  r->mutable_current_user()->set_email("ada@example.com");
  r->mutable_current_user()->set_first_name("Ada");
  r->mutable_current_user()->mutable_created_at()->set_seconds(1709647629);
  r->mutable_current_user()->mutable_created_at()->set_nanos(500000000);
  r->mutable_current_membership()->set_id("m-1");
  r->mutable_current_membership()->set_current(true);
  r->mutable_current_membership()->mutable_org()->set_name("acme");
  r->mutable_current_cas_backend()->set_name("default");
  r->mutable_current_cas_backend()->set_provider("OCI");
  fake_->SetResponse(fakecp::kContextCurrent, resp);

  auto item = ConfigCurrentContext(opts_, {});
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_EQ(item->current_user->email, "ada@example.com");
  EXPECT_EQ(item->current_membership->org.name, "acme");
  EXPECT_EQ(item->current_cas_backend->provider, "OCI");
  base::Json j = ToJson(*item);
  EXPECT_EQ(j["currentUser"].dump(),
            R"({"id":"u-1","email":"ada@example.com","firstName":"Ada","lastName":"",)"
            R"("createdAt":"2024-03-05T14:07:09.5Z"})");
  EXPECT_EQ(j["currentMembership"]["org"]["name"], "acme");
  EXPECT_EQ(j["currentMembership"]["org"]["createdAt"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(j["currentCASBackend"]["name"], "default");
  // A repository address is shown without its password.
  r->mutable_current_cas_backend()->set_location("oci://robot:cas-pass-planted@registry.example/r");
  fake_->SetResponse(fakecp::kContextCurrent, resp);
  item = ConfigCurrentContext(opts_, {});
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_EQ(item->current_cas_backend->location, "oci://robot:xxxxx@registry.example/r");
  EXPECT_EQ(ToJson(*item).dump().find("cas-pass-planted"), std::string::npos);
  EXPECT_EQ(fake_->Calls(fakecp::kContextCurrent).at(0).request, "");

  r->mutable_current_user()->set_instance_admin(true);
  r->clear_current_membership();
  fake_->SetResponse(fakecp::kContextCurrent, resp);
  item = ConfigCurrentContext(opts_, {});
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->current_membership.has_value());
  EXPECT_EQ(ToJson(*item)["currentUser"]["instanceAdmin"], true);
  EXPECT_TRUE(ToJson(*item)["currentMembership"].is_null());
}

TEST_F(ContextTest, FailuresComeBackUnchanged) {
  fake_->SetFault(fakecp::kContextCurrent, {.code = grpc::StatusCode::PERMISSION_DENIED,
                                            .message = "no",
                                            .reason = "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"});
  auto item = ConfigCurrentContext(opts_, {});
  ASSERT_FALSE(item.has_value());
  EXPECT_TRUE(api::IsUserNotMemberOfOrgErrorNotInOrg(item.error()));
  EXPECT_EQ(item.error().Message(), "rpc error: code = PermissionDenied desc = no");

  ASSERT_TRUE(DeleteAccount(opts_).has_value());
  auto calls = fake_->Calls(fakecp::kDeleteAccount);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer tok");
  fake_->SetFault(fakecp::kDeleteAccount,
                  {.code = grpc::StatusCode::UNAUTHENTICATED, .message = "expired"});
  auto st = DeleteAccount(opts_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "rpc error: code = Unauthenticated desc = expired");

  frame::ActionsOpts none;
  EXPECT_FALSE(DeleteAccount(none).has_value());
  EXPECT_FALSE(ConfigCurrentContext(none, {}).has_value());
}

}  // namespace
}  // namespace qb::admin

namespace qb::admin {
namespace {

TEST_F(ContextTest, ReferrersKeepTheirNestingAndOrder) {
  controlplane::v1::ReferrerServiceDiscoverPrivateResponse resp;
  auto* root = resp.mutable_result();
  root->set_digest("sha256:aa");
  root->set_kind("ATTESTATION");
  auto* a = root->add_references();
  a->set_digest("sha256:bb");
  a->add_references()->set_digest("sha256:cc");
  a->mutable_references(0)->add_references()->set_digest("sha256:dd");
  root->add_references()->set_digest("sha256:ee");
  fake_->SetResponse(fakecp::kDiscoverPrivate, resp);

  auto r = ReferrerDiscover(opts_, {}, "sha256:aa", "", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  base::Json j = ToJson(*r);
  EXPECT_FALSE(j.contains("nextCursor"));
  EXPECT_EQ(j["result"]["references"][0]["digest"], "sha256:bb");
  EXPECT_EQ(j["result"]["references"][0]["references"][0]["references"][0]["digest"], "sha256:dd");
  EXPECT_EQ(j["result"]["references"][1]["digest"], "sha256:ee");
  EXPECT_EQ(j["result"]["references"][1]["references"], base::Json::array());
  EXPECT_FALSE(j["result"]["references"][1].contains("metadata"));
  auto req = fake_->Calls(fakecp::kDiscoverPrivate)[0]
                 .Request<controlplane::v1::ReferrerServiceDiscoverPrivateRequest>();
  EXPECT_FALSE(req.has_pagination());
}

}  // namespace
}  // namespace qb::admin
