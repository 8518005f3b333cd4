#include "attestation/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "attestation/attestation_cmd.h"
#include "attestation/deps.h"
#include "base/json.h"
#include "frame/token.h"

namespace qb::attestation {
namespace {

std::string TokenExpiringIn(std::chrono::seconds s) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch() + s)
                 .count();
  base::Json claims = {{"exp", exp}};
  return frame::Base64URLEncode("{\"alg\":\"none\"}") + "." +
         frame::Base64URLEncode(claims.dump()) + ".";
}

TEST(Setup, TokenRefreshMargin) {
  struct Case {
    const char* name;
    std::string token;
    bool refetch;
  } cases[] = {
      {"eleven seconds left", TokenExpiringIn(std::chrono::seconds(12)), false},
      {"ten seconds left", TokenExpiringIn(std::chrono::seconds(10)), true},
      {"expired", TokenExpiringIn(std::chrono::seconds(-5)), true},
      {"not a JWT", "opaque", true},
      {"no expiry", frame::Base64URLEncode("{}") + "." + frame::Base64URLEncode("{}") + ".", true},
  };
  for (const auto& c : cases) {
    int fetches = 0;
    CASTokenSource src(c.token, [&](const frame::CallContext&) -> base::Result<std::string> {
      ++fetches;
      return std::string("fresh");
    });
    auto t = src.Token({});
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.refetch ? "fresh" : c.token) << c.name;
    EXPECT_EQ(fetches, c.refetch ? 1 : 0) << c.name;
  }
  int fetches = 0;
  CASTokenSource failing("old", [&](const frame::CallContext&) -> base::Result<std::string> {
    ++fetches;
    return base::Fail("refreshing upload creds: empty token");
  });
  EXPECT_FALSE(failing.Token({}).has_value());
  EXPECT_FALSE(failing.Token({}).has_value());
  EXPECT_EQ(fetches, 2);
}

TEST(Setup, DashboardURL) {
  EXPECT_EQ(BuildDashboardURL("https://app.example//", "my org", "workflow-runs", "a/b"),
            "https://app.example/u/my%20org/workflow-runs/a%2Fb");
  EXPECT_EQ(BuildDashboardURL("", "o", "workflow-runs", "id"), "");
  EXPECT_EQ(BuildDashboardURL("https://x", "o", "sessions", ""), "");
  EXPECT_EQ(BuildDashboardURL("https://x", "", "sessions", "1"), "https://x/u//sessions/1");
}

TEST(Setup, StatePathIsPrivateByDefault) {
  EXPECT_EQ(AttestationStatePath("/given/state.json"), "/given/state.json");
  std::string p = AttestationStatePath("");
  EXPECT_TRUE(p.ends_with("/quillbeam-attestation.tmp.json")) << p;
  struct stat st;
  ASSERT_EQ(stat(std::filesystem::path(p).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Group, ExtractAnnotations) {
  auto m = ExtractAnnotations({"a=b=c", "x=", "=v", "a=d"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "d"}, {"x", ""}, {"", "v"}}));
  auto bad = ExtractAnnotations({"novalue"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid annotation \"novalue\", the format must be key=value");
  EXPECT_TRUE(ExtractAnnotations({})->empty());
}

TEST(Group, OrgFromLocalState) {
  auto dir = std::filesystem::temp_directory_path() / "qb-att-org-test.json";
  std::FILE* f = std::fopen(dir.c_str(), "w");
  std::fputs("{\"attestation\":{\"workflow\":{\"organization\":\"acme\"}}}", f);
  std::fclose(f);
  EXPECT_EQ(OrgFromLocalState(dir.string()), "acme");
  f = std::fopen(dir.c_str(), "w");
  std::fputs("{\"attestation\":{\"workflow\":{\"organization\":\"acme\"}},\"extra\":1}", f);
  std::fclose(f);
  EXPECT_EQ(OrgFromLocalState(dir.string()), "");
  std::filesystem::remove(dir);
  EXPECT_EQ(OrgFromLocalState(dir.string()), "");
}

}  // namespace
}  // namespace qb::attestation
