// `organization update` with the platform's settings flags, through the
// built executable against the fake control plane and the local platform
// server over one model.
#include <gtest/gtest.h>

#include "backend/v1/organization_settings.pb.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/services.h"
#include "fakecp/fakecp.h"
#include "harness/command_line.h"
#include "harness/platform.h"

namespace qb::app {
namespace {

const std::string kUpdate = "/backend.v1.OrganizationSettingsService/Update";

TEST(OrgUpdate, SendsOnlyTheSettingsGivenForTheNamedOrganisation) {
  auto p = harness::FakePlatform::Start(
      {.admin = fakecp::AdminOptions{.org = "demo-org", .email = "owner@example.com"}});
  ASSERT_TRUE(p) << p.error().Message();
  auto backend = fakebackend::ConnectServer::Start();
  ASSERT_TRUE(backend) << backend.error().Message();
  fakebackend::InstallPlatformServices(**backend, std::make_shared<fakebackend::Model>(p->model));
  harness::CommandLine cli;
  cli.args = p->Flags();
  cli.args.insert(cli.args.end(), {"--platform", (*backend)->URL()});
  std::vector<std::string> env = {"QUILLBEAM_TOKEN=" + fakecp::MintUserToken("u-1")};

  auto r = cli.Run({"organization", "update", "--name", "demo-org"}, {.env = env});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE((*backend)->CallsOf(kUpdate).empty());

  // A core refusal sends nothing to the platform either.
  r = cli.Run({"organization", "update", "--name", "demo-org", "--api-token-max-days-inactive",
               "366", "--frameworks-preview"},
              {.env = env});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE((*backend)->CallsOf(kUpdate).empty());

  r = cli.Run({"organization", "update", "--name", "demo-org", "--force-review=false"},
              {.env = env});
  ASSERT_EQ(r.code, 0) << r.err;
  auto calls = (*backend)->CallsOf(kUpdate);
  ASSERT_EQ(calls.size(), 1u);
  backend::v1::OrganizationSettingsServiceUpdateRequest req;
  ASSERT_TRUE(req.ParseFromString(calls[0].call.request));
  EXPECT_TRUE(req.has_force_manual_evidence_review());
  EXPECT_FALSE(req.force_manual_evidence_review());
  EXPECT_FALSE(req.has_built_in() || req.has_preview() || req.has_disable_auto_matching());
  EXPECT_EQ(calls[0].call.Header("quillbeam-organization"), "demo-org");
  auto help = cli.Run({"organization", "update", "--help"});
  EXPECT_NE(help.out.find("--force-review"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace qb::app
