#include <gtest/gtest.h>

#include "platform/backend_fixture_test.h"
#include "platform/environments.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kEnvs = "/backend.v1.EnvironmentsService/";
const std::string kLogical = "/backend.v1.LogicalEnvironmentsService/";

TEST(Environments, TypesBothWays) {
  for (const char* t : {"kubernetes", "ecs", "server", "lambda", "custom"})
    EXPECT_EQ(EnvironmentTypeText(*StringToEnvironmentType(t)), t);
  for (const char* t : {"Kubernetes", "", "k8s"})
    EXPECT_EQ(StringToEnvironmentType(t).error().Message(),
              std::string("unknown environment type: ") + t);
  for (int v : {0, 6, -1}) EXPECT_EQ(EnvironmentTypeText(v), "unknown");
}

TEST(Environments, Lifecycle) {
  testing::Backend b;
  auto bad = EnvironmentCreate(b.opts, "prod", "Kubernetes", std::nullopt).Run(kCtx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown environment type: Kubernetes");
  EXPECT_EQ(b.CallCount(), 0u);

  auto created = EnvironmentCreate(b.opts, "prod", "kubernetes", "main").Run(kCtx);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(ToJson(*created)["environment"]["type"], "kubernetes");

  auto badtype = EnvironmentUpdate(b.opts, "prod", std::nullopt, "vm").Run(kCtx);
  ASSERT_FALSE(badtype);
  EXPECT_EQ(badtype.error().Message(), "unknown environment type: vm");
  EXPECT_EQ(b.server->CallsOf(kEnvs + "Describe").size(), 1u);
  EXPECT_TRUE(b.server->CallsOf(kEnvs + "Update").empty());

  auto updated = EnvironmentUpdate(b.opts, "prod", std::nullopt, "lambda").Run(kCtx);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->environment->type, "lambda");
  EXPECT_EQ(updated->environment->description, "main");

  auto list = EnvironmentList(b.opts, "PRO").Run(kCtx, 1, 10);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->environments.size(), 1u);
  auto del = EnvironmentDelete(b.opts, "prod").Run(kCtx);
  ASSERT_TRUE(del);
  auto sent = b.Requests<pb::EnvironmentsServiceDeleteRequest>(kEnvs + "Delete");
  EXPECT_EQ(sent[0].id(), "");
  EXPECT_EQ(sent[0].name(), "prod");
  auto gone = EnvironmentDescribe(b.opts, "prod").Run(kCtx);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("describe environment: not_found"));
}

TEST(LogicalEnvironments, Lifecycle) {
  testing::Backend b;
  ASSERT_TRUE(LogicalEnvironmentCreate(b.opts, "eu", std::nullopt).Run(kCtx));
  auto dup = LogicalEnvironmentCreate(b.opts, "eu", std::nullopt).Run(kCtx);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Message().starts_with("create logical environment: already_exists"));
  auto upd = LogicalEnvironmentUpdate(b.opts, "eu", "Europe").Run(kCtx);
  ASSERT_TRUE(upd);
  EXPECT_EQ(ToJson(*upd)["logicalEnvironment"]["description"], "Europe");
  EXPECT_FALSE(ToJson(*upd)["logicalEnvironment"].contains("organizationId"));
  auto list = LogicalEnvironmentList(b.opts, std::nullopt).Run(kCtx, 1, 10);
  ASSERT_TRUE(list);
  EXPECT_EQ(ToJson(*list)["logicalEnvironments"].size(), 1u);
  ASSERT_TRUE(LogicalEnvironmentDelete(b.opts, "eu").Run(kCtx));
  auto gone = LogicalEnvironmentDescribe(b.opts, "eu").Run(kCtx);
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace qb::platform
