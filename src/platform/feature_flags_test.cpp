/*
 * Runs the feature flag actions against a test backend and checks both the records and the
 * requests that reached it. The main test is one story whose steps depend on each other: a refused
 * override, the global value, the override, listings, then removals. A second test fixes the JSON
 * of an empty item.
 */
#include <gtest/gtest.h>

#include "platform/backend_fixture_test.h"
#include "platform/feature_flags.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kFlags = "/backend.v1.FeatureFlagService/";

TEST(FeatureFlags, GlobalValuesAndOverrides) {
  testing::Backend b;
  AdminFeatureFlagSet set(b.opts);
  // An override needs the global value first.
  auto early = set.Run(kCtx, "new-ui", "acme", true);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Message().starts_with("set feature flag: failed_precondition"));

  auto global = set.Run(kCtx, "new-ui", "", false);
  ASSERT_TRUE(global) << global.error().Message();
  EXPECT_TRUE(global->IsGlobal());
  // The empty organisation must be absent from the request, not sent as an empty string.
  EXPECT_FALSE(b.Requests<pb::FeatureFlagServiceSetRequest>(kFlags + "Set").back().has_org_name());
  auto j = ToJson(*global);
  for (const char* k : {"id", "name", "enabled", "created_at", "updated_at"})
    EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_FALSE(j.contains("org_id"));
  EXPECT_FALSE(j.contains("org_name"));

  auto acme = set.Run(kCtx, "new-ui", "acme", true);
  ASSERT_TRUE(acme) << acme.error().Message();
  EXPECT_FALSE(acme->IsGlobal());
  EXPECT_EQ(ToJson(*acme)["org_name"], "acme");

  auto list = AdminFeatureFlagList(b.opts, "", "acme").Run(kCtx, 1, 10);
  ASSERT_TRUE(list) << list.error().Message();
  // Filtering by organisation keeps the global value beside the override, here 1 + 1 = 2 records,
  // with the global one first.
  ASSERT_EQ(list->flags.size(), 2u);
  EXPECT_TRUE(list->flags[0].IsGlobal());
  EXPECT_EQ(ToJson(*list)["pagination"]["totalCount"], 2);
  // Unfiltered: the global value and every organisation's override.
  auto all = AdminFeatureFlagList(b.opts, "", "").Run(kCtx, 1, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->flags.size(), 2u);

  ASSERT_TRUE(AdminFeatureFlagRemove(b.opts).Run(kCtx, "new-ui", "acme"));
  ASSERT_TRUE(AdminFeatureFlagRemove(b.opts).Run(kCtx, "new-ui", ""));
  auto none = AdminFeatureFlagList(b.opts, "", "").Run(kCtx, 1, 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(ToJson(*none)["flags"].size(), 0u);
  // The flag is gone by now, so removing it again is an error and not a silent success.
  auto gone = AdminFeatureFlagRemove(b.opts).Run(kCtx, "new-ui", "");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("remove feature flag: not_found"));

  // A backend opened with u-3 is denied the listing; the service's code follows the step's name in
  // the message.
  testing::Backend viewer("u-3");
  EXPECT_TRUE(AdminFeatureFlagList(viewer.opts, "", "")
                  .Run(kCtx, 1, 10)
                  .error()
                  .Message()
                  .starts_with("list feature flags: permission_denied"));
}

TEST(FeatureFlags, AnswerWithoutItemGivesAnEmptyItem) {
  EXPECT_EQ(ToJson(AdminFeatureFlagSetResult{}).dump(),
            R"({"id":"","name":"","enabled":false,"created_at":"","updated_at":""})");
}

}  // namespace
}  // namespace qb::platform
