// The hidden refresh child: records the platform's version in the given
// state file through the status seam, and nothing without it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/groups.h"
#include "base/files.h"
#include "frame/update_notice.h"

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

}  // namespace
}  // namespace qb::app
