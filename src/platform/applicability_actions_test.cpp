/*
 * Runs the applicability set, reset, remove and describe actions against a test backend and checks
 * both what they return and which requests reach the server. Each test builds its own Shop with a
 * product version and two attached projects, then goes through steps that build on the state left
 * by the earlier ones. Recorded requests are looked up by method path, and the newest request or
 * log line is often the one examined. Adding a step that writes or logs can therefore shift the
 * expectations after it.
 */
#include <gtest/gtest.h>

#include "platform/applicability_actions.h"
#include "platform/attachments.h"
#include "platform/backend_fixture_test.h"
#include "platform/products.h"
#include "platform/projects.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
// Service prefix of the method paths under which the backend records calls. It must stay above
// kSet and kEdit, which are built from it during static initialization in order of definition.
const std::string kProducts = "/backend.v1.ProductsService/";
const std::string kSet = kProducts + "SetFrameworkApplicabilityExceptions";
const std::string kEdit = kProducts + "EditVersion";
const char* kFw = "supply-chain-baseline";

struct Shop : testing::Backend {
  // Both attachments go through EditVersion, so a test starts with two calls under kEdit and none
  // under kSet.
  Shop() {
    EXPECT_TRUE(ProductCreate(opts, "my prod", "").Run(kCtx));
    EXPECT_TRUE(ProductVersionCreate(opts, "my prod", "v1", "", "").Run(kCtx));
    for (const char* p : {"web", "api"}) {
      EXPECT_TRUE(ProjectCreate(opts, p, "").Run(kCtx));
      EXPECT_TRUE(
          ProductVersionAttachProject(opts, "my prod", "v1", p, std::nullopt, true).Run(kCtx));
    }
  }
  // An empty project addresses the product-level defaults, a name addresses that project's own
  // entry. There are three outcomes: an error, a success without a value while the framework is
  // still being attached, and a success holding the resulting applicability.
  base::Result<std::optional<ProductVersionApplicabilityResult>> Set(const std::string& project,
                                                                     ApplicabilitySetOpts o,
                                                                     const std::string& fw = kFw) {
    return ProductVersionApplicabilitySet(opts, "my prod", "v1", fw, project, std::move(o))
        .Run(kCtx);
  }
};

TEST(ApplicabilityActions, AttachSetUnchangedAndDescribe) {
  Shop b;
  // Not attached: applicable without a project attaches it, no result.
  auto attached = b.Set("", {.state = "applicable"});
  ASSERT_TRUE(attached) << attached.error().Message();
  EXPECT_FALSE(attached->has_value());
  // back() is needed because the two project attachments made by Shop are recorded under the same
  // path before this one.
  auto edit = b.Requests<pb::ProductsServiceEditVersionRequest>(kEdit).back();
  ASSERT_EQ(edit.framework_ids_size(), 1);
  EXPECT_FALSE(edit.clear_all_frameworks());
  // Neither a status nor a project attachment travels with the framework.
  EXPECT_EQ(edit.status(), pb::VERSION_STATUS_UNSPECIFIED);
  EXPECT_EQ(edit.project_attachments_size(), 0);
  EXPECT_NE(b.logs->back().find("framework \"supply-chain-baseline\" is being attached to product "
                                "version \"v1\""),
            std::string::npos);

  auto partial = b.Set("", {.state = "partial",
                            .requirements = {"sbom-present=no images", "code-review"},
                            .reason = "later"});
  ASSERT_TRUE(partial) << partial.error().Message();
  // The entries come back in a different order than typed: code-review was given second but is
  // first here. It had no reason of its own, so it took "later" from the shared reason.
  const auto& defaults = (*partial)->frameworks.at(0).defaults;
  EXPECT_EQ(defaults.state, "partial");
  ASSERT_EQ(defaults.requirements.size(), 2u);
  EXPECT_EQ(defaults.requirements[0].requirement_name, "code-review");
  EXPECT_EQ(defaults.requirements[0].reason, "later");
  // Attaching went through EditVersion, so the partial state is the first call counted here.
  ASSERT_EQ(b.server->CallsOf(kSet).size(), 1u);

  // Reordered and repeated: nothing is sent.
  auto again =
      b.Set("", {.state = "partial",
                 .requirements = {"code-review=later", "sbom-present=no images", "code-review"},
                 .reason = "later"});
  ASSERT_TRUE(again) << again.error().Message();
  // All three entries resolve before the comparison: "code-review=later" and the bare
  // "code-review" both mean the reason "later", which leaves the same two pairs that are already
  // stored.
  EXPECT_EQ(b.server->CallsOf(kSet).size(), 1u);
  EXPECT_EQ(b.logs->back(), "INF the applicability is already set, nothing changed");

  auto na = b.Set("api", {.state = "not-applicable", .reason = "  internal only "});
  ASSERT_TRUE(na) << na.error().Message();
  // sent[0] is the partial state of the defaults and sent[1] the entry for api; the repeated set
  // in between left no request.
  auto sent = b.Requests<pb::ProductsServiceSetFrameworkApplicabilityExceptionsRequest>(kSet);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].product_applicability_size(), 1);  // the defaults are resent
  ASSERT_EQ(sent[1].projects_applicability_size(), 1);
  // Without a requirement id the exception covers the full framework, which is how not-applicable
  // is told apart from partial on the wire.
  EXPECT_FALSE(sent[1].projects_applicability(0).exceptions(0).has_requirement_id());
  EXPECT_EQ(sent[1].projects_applicability(0).exceptions(0).reason(), "internal only");

  // A product-scoped requirement cannot be set for a project.
  auto scoped = b.Set("web", {.state = "partial", .requirements = {"security-training=x"}});
  ASSERT_FALSE(scoped);
  EXPECT_NE(scoped.error().Message().find("is evaluated at product level"), std::string::npos);

  auto view = ProductVersionApplicabilityDescribe(b.opts, "my prod", "v1").Run(kCtx);
  ASSERT_TRUE(view) << view.error().Message();
  auto j = ToJson(*view);
  ASSERT_EQ(j["frameworks"].size(), 1u);
  // Shop attached web before api, yet api is listed first. Having no entry of its own, web shows
  // as "inherited" even though the defaults are partial at this point.
  EXPECT_EQ(j["frameworks"][0]["projects"][0]["projectName"], "api");
  EXPECT_EQ(j["frameworks"][0]["projects"][0]["state"], "not-applicable");
  EXPECT_EQ(j["frameworks"][0]["projects"][0]["reason"], "internal only");
  EXPECT_EQ(j["frameworks"][0]["projects"][1]["state"], "inherited");

  // Reset of a project without an entry of its own changes nothing.
  size_t sets = b.server->CallsOf(kSet).size();
  auto reset = ProductVersionApplicabilityReset(b.opts, "my prod", "v1", kFw, "web").Run(kCtx);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(b.server->CallsOf(kSet).size(), sets);
  // Defaults made applicable again drop the framework's product entries.
  auto plain = ProductVersionApplicabilityReset(b.opts, "my prod", "v1", kFw, "").Run(kCtx);
  ASSERT_TRUE(plain);
  auto last =
      b.Requests<pb::ProductsServiceSetFrameworkApplicabilityExceptionsRequest>(kSet).back();
  EXPECT_EQ(last.product_applicability_size(), 0);
  // The entry of api outlives the reset of the defaults, because the two levels are stored
  // separately.
  EXPECT_EQ(last.projects_applicability_size(), 1);
  EXPECT_EQ(plain->frameworks[0].defaults.state, "applicable");
}

TEST(ApplicabilityActions, RefusalsSendNothing) {
  Shop b;
  // Taken after Shop's own calls, so the comparison below shows that a bad state is refused before
  // any request goes out, lookups included.
  size_t before = b.CallCount();
  auto bad = b.Set("", {.state = "Applicable"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid state \"Applicable\": use applicable, partial or not-applicable");
  EXPECT_EQ(b.CallCount(), before);

  // Only a set without a project attaches a framework implicitly. With a project the same state is
  // refused, and the user is given the command that attaches it.
  auto first = b.Set("api", {.state = "applicable"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "framework \"supply-chain-baseline\" is not attached to product version \"v1\". "
            "Attach it first with \"quillbeam product version applicability set --product 'my "
            "prod' --version v1 --framework supply-chain-baseline --state applicable\", then run "
            "this command again when \"quillbeam product version applicability describe\" shows "
            "the framework");
  EXPECT_TRUE(b.server->CallsOf(kEdit).size() == 2u);  // the two project attachments only

  auto unknown = b.Set("", {.state = "applicable"}, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "framework \"nope\" not found. Attached frameworks of product version \"v1\": none. "
            "Run \"quillbeam framework list\" to see framework names");

  // Reset needs an attached framework too, even for the defaults, where "applicable" is what an
  // attached framework has anyway when no exceptions are set.
  auto reset = ProductVersionApplicabilityReset(b.opts, "my prod", "v1", kFw, "").Run(kCtx);
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Message().starts_with(
      "framework \"supply-chain-baseline\" is not attached to product version \"v1\". Attached "
      "frameworks: none. Attach it with"));
}

TEST(ApplicabilityActions, Remove) {
  Shop b;
  ASSERT_TRUE(b.Set("", {.state = "applicable"}));
  ASSERT_TRUE(b.Set("", {.state = "applicable"}, "incident-readiness"));

  auto idle =
      ProductVersionApplicabilityRemove(b.opts, "my prod", "v1", "supply-chain-baseline").Run(kCtx);
  ASSERT_TRUE(idle) << idle.error().Message();
  // Like attaching, detaching is reported as under way, so there is no applicability to return
  // yet.
  EXPECT_FALSE(idle->has_value());
  auto edit = b.Requests<pb::ProductsServiceEditVersionRequest>(kEdit).back();
  // The edit carries the frameworks that remain, not the one removed: two were attached, so one id
  // is left.
  EXPECT_EQ(edit.framework_ids_size(), 1);
  EXPECT_FALSE(edit.clear_all_frameworks());
  EXPECT_NE(b.logs->back().find("is being detached from product version"), std::string::npos);

  auto again =
      ProductVersionApplicabilityRemove(b.opts, "my prod", "v1", "supply-chain-baseline").Run(kCtx);
  ASSERT_TRUE(again) << again.error().Message();
  // Removing a framework that is already gone succeeds and returns the current view, which still
  // holds incident-readiness.
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->frameworks.size(), 1u);
  EXPECT_EQ(b.logs->back(),
            "INF framework \"supply-chain-baseline\" is not attached to product version \"v1\", "
            "nothing changed");

  ASSERT_TRUE(
      ProductVersionApplicabilityRemove(b.opts, "my prod", "v1", "incident-readiness").Run(kCtx));
  edit = b.Requests<pb::ProductsServiceEditVersionRequest>(kEdit).back();
  EXPECT_EQ(edit.framework_ids_size(), 0);
  // A repeated protobuf field cannot tell an empty list from one left unset, so removing the last
  // framework needs the explicit clear flag.
  EXPECT_TRUE(edit.clear_all_frameworks());
  auto none = ProductVersionApplicabilityDescribe(b.opts, "my prod", "v1").Run(kCtx);
  ASSERT_TRUE(none);
  EXPECT_EQ(ToJson(*none).dump(), R"({"frameworks":[]})");
}

}  // namespace
}  // namespace qb::platform
