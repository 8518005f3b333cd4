// The hidden refresh child: records the platform's version in the given
// state file through the status seam, and nothing without it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/groups.h"
#include "base/files.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/status_fake.h"
#include "fakecp/model.h"
#include "frame/update_notice.h"
#include "platformcmd/root.h"

namespace qb::app {
namespace {

TEST(UpdateCheck, RecordsThroughTheSeamOnly) {
  auto dir = base::TempDir::Create("qb-update-check");
  ASSERT_TRUE(dir);
  setenv("XDG_CONFIG_HOME", (dir->path() / "cfg").c_str(), 1);
  std::string state = (dir->path() / "update-check.json").string();
  cli::Args args = {"--platform", "platform.example:443", "--state-file", state};

  PlatformVersionRefresher() = nullptr;
  RunUpdateCheck(args);
  EXPECT_FALSE(std::filesystem::exists(state));

  std::string asked;
  PlatformVersionRefresher() = [&](const std::string& url, const std::string&,
                                   std::chrono::seconds limit) -> base::Result<std::string> {
    asked = url;
    EXPECT_EQ(limit, std::chrono::seconds(5));
    return std::string("2.0.1");
  };
  RunUpdateCheck(args);
  EXPECT_EQ(asked, "https://platform.example:443");
  auto st = frame::update::LoadState(state);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["https://platform.example:443"].latest_version, "v2.0.1");

  // Arguments it does not take and failing refreshes stay silent.
  RunUpdateCheck({"stray", "--state-file", state});
  PlatformVersionRefresher() = [](const std::string&, const std::string&,
                                  std::chrono::seconds) -> base::Result<std::string> {
    return base::Fail("unreachable");
  };
  RunUpdateCheck(args);
  EXPECT_EQ((*frame::update::LoadState(state))["https://platform.example:443"].latest_version,
            "v2.0.1");
  PlatformVersionRefresher() = nullptr;
}

TEST(UpdateCheck, AsksThePlatformsStatusService) {
  auto dir = base::TempDir::Create("qb-update-check");
  ASSERT_TRUE(dir);
  setenv("XDG_CONFIG_HOME", (dir->path() / "cfg").c_str(), 1);
  std::string state = (dir->path() / "update-check.json").string();
  auto server = fakebackend::ConnectServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto model = std::make_shared<fakebackend::Model>(std::make_shared<fakecp::Model>());
  fakebackend::InstallStatus(**server, model, {.version = "3.1.4"});
  auto saved = PlatformVersionRefresher();
  PlatformVersionRefresher() = qb::platformcmd::FetchPlatformVersion;

  std::string url = (*server)->URL();
  RunUpdateCheck({"--platform", url, "--state-file", state});
  auto st = frame::update::LoadState(state);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*st)[url].latest_version, "v3.1.4");
  // No credentials go to the status service.
  auto calls = (*server)->CallsOf(fakebackend::kInfoz);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].call.HasHeader("authorization"));

  // "dev" is no version, and without --platform there is nothing to ask.
  auto dev = fakebackend::ConnectServer::Start();
  ASSERT_TRUE(dev);
  fakebackend::InstallStatus(**dev, model, {.version = "dev"});
  std::string state2 = (dir->path() / "second.json").string();
  RunUpdateCheck({"--platform", (*dev)->URL(), "--state-file", state2});
  RunUpdateCheck({"--state-file", state2});
  EXPECT_FALSE(std::filesystem::exists(state2));
  PlatformVersionRefresher() = saved;
}

}  // namespace
}  // namespace qb::app
