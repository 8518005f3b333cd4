// Integrations offered by the control plane in a variant this client cannot
// use: skipped, said on the logger, never on standard output, where a JSON
// result goes.
#include "admin/integration.h"

#include <gtest/gtest.h>

#include <sstream>

#include "admin/fake_control_plane_test.h"
#include "controlplane/v1/integrations.pb.h"
#include "frame/output.h"

namespace qb::admin {
namespace {

constexpr const char* kListAvailable = "/controlplane.v1.IntegrationsService/ListAvailable";

class AvailableIntegrationTest : public FakeControlPlaneTest {
 protected:
  void SetUp() override {
    FakeControlPlaneTest::SetUp();
    if (HasFatalFailure()) return;
    opts_.logger =
        base::Logger([this](base::Level, std::string_view l) { logs_ += std::string(l) + "\n"; },
                     false, base::Level::kInfo);
    controlplane::v1::IntegrationsServiceListAvailableResponse resp;
    auto* fanout = resp.add_result();
    fanout->set_name("dependency-track");
    fanout->mutable_fanout()->set_registration_schema(R"({"type":"object"})");
    fanout->mutable_fanout()->set_attachment_schema(R"({"type":"object"})");
    resp.add_result()->set_name("legacy");
    fake_->SetResponse(kListAvailable, resp);
    frame::SetStdout(&stdout_);
  }
  void TearDown() override { frame::SetStdout(nullptr); }

  std::string logs_;
  std::ostringstream stdout_;
};

TEST_F(AvailableIntegrationTest, ListSkipsOtherVariantsOnTheLogger) {
  auto list = AvailableIntegrationList(opts_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "dependency-track");
  EXPECT_EQ(stdout_.str(), "");
  EXPECT_NE(logs_.find("skipping integration legacy, type not supported"), std::string::npos)
      << logs_;
}

TEST_F(AvailableIntegrationTest, DescribeOfAnotherVariantIsNoneAndLogged) {
  auto item = AvailableIntegrationDescribe(opts_, "legacy");
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_FALSE(item->has_value());
  EXPECT_EQ(stdout_.str(), "");
  EXPECT_NE(logs_.find("skipping integration legacy"), std::string::npos) << logs_;

  logs_.clear();
  auto found = AvailableIntegrationDescribe(opts_, "dependency-track");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_TRUE(found->has_value());
  EXPECT_EQ(logs_, "");
}

}  // namespace
}  // namespace qb::admin
