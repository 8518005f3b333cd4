#include "tracecmd/executor/connection.h"

#include <gtest/gtest.h>

#include "controlplane/v1/status.grpc.pb.h"
#include "fakecp/fakecp.h"
#include "frame/root.h"
#include "frame/settings.h"

namespace qb::tracecmd::executor {
namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override { frame::Settings::Global().Reset(); }
};

TEST_F(ConnectionTest, OrganisationAndTokenWithoutCLIVersion) {
  auto fake = fakecp::FakeServer::Start();
  ASSERT_TRUE(fake);
  (*fake)->SetInfoz("1");
  frame::Settings& s = frame::Settings::Global();
  s.Set(frame::kKeyControlPlaneAPI, (*fake)->Address());
  s.Set(frame::kKeyInsecure, true);
  for (std::string org : {"acme", ""}) {
    auto conn = NewControlPlaneConnection("tok", org);
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->Call(&controlplane::v1::StatusService::Stub::Infoz,
                              controlplane::v1::InfozRequest{}));
    EXPECT_EQ((*conn)->MaxRecvMsgSize(), frame::kDefaultMaxRecvMsgSize);
    ASSERT_TRUE((*conn)->Close());
  }
  auto calls = (*fake)->Calls(fakecp::kInfoz);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Header("quillbeam-organization"), "acme");
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer tok");
  EXPECT_FALSE(calls[0].HasHeader("quillbeam-cli-version"));
  EXPECT_EQ(calls[1].Header("quillbeam-organization"), "");
}

TEST_F(ConnectionTest, AuthorityThatNamesNoFileIsContent) {
  frame::Settings& s = frame::Settings::Global();
  s.Set(frame::kKeyControlPlaneAPI, "127.0.0.1:1");
  s.Set(frame::kKeyControlPlaneCA, "not a certificate");
  auto conn = NewControlPlaneConnection("", "");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("failed to load CA from content"), std::string::npos)
      << conn.error().Message();
}

}  // namespace
}  // namespace qb::tracecmd::executor
