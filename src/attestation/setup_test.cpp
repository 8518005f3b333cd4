#include "attestation/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "attestation/action.h"
#include "attestation/attestation_cmd.h"
#include "attestation/deps.h"
#include "base/files.h"
#include "base/json.h"
#include "base/rpc_status.h"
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
  EXPECT_EQ(*AttestationStatePath("/given/state.json"), "/given/state.json");
  std::string p = *AttestationStatePath("");
  EXPECT_TRUE(p.ends_with("/quillbeam-attestation.tmp.json")) << p;
  struct stat st;
  ASSERT_EQ(stat(std::filesystem::path(p).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// On a shared machine someone else may make the user's state folder first:
// the commands stop instead of falling back to a fixed name every user can
// write.
TEST(Setup, StateFolderOfAnotherUserStopsTheCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  auto tmp = base::TempDir::Create("qb-shared-tmp");
  ASSERT_TRUE(tmp.has_value());
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp->path().c_str(), 1);
  auto dir = tmp->path() / ("quillbeam-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 4242, -1), 0);
  auto p = AttestationStatePath("");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(p.has_value()) << *p;
  EXPECT_EQ(p.error().Message(), "state folder " + dir.string() + " belongs to another user");
  EXPECT_FALSE(std::filesystem::exists(tmp->path() / "quillbeam-attestation.tmp.json"));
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

base::Error Unavailable(std::string message) {
  return base::Wrap("uploading material",
                    base::RpcStatusError({.code = 14, .message = std::move(message)}));
}

TEST(Retry, OnlyWhatCanHeal) {
  struct Case {
    const char* name;
    base::Error err;
    bool retried;
  } cases[] = {
      {"refused",
       Unavailable("failed to connect to all addresses; last error: UNKNOWN: "
                   "ipv4:127.0.0.1:1: Failed to connect to remote host: "
                   "Connection refused"),
       true},
      {"server unavailable", Unavailable("Socket closed"), true},
      {"time-out", base::RpcStatusError({.code = 4, .message = "Deadline Exceeded"}), true},
      {"host does not resolve",
       Unavailable("DNS resolution failed for nowhere.invalid:443: C-ares status is not "
                   "ARES_SUCCESS qtype=A name=nowhere.invalid is_balancer=0: Domain name not "
                   "found"),
       false},
      {"not found", base::RpcStatusError({.code = 5, .message = "workflow not found"}), false},
      {"plain failure", base::Error::New("reading file"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetriable(c.err), c.retried) << c.name;
}

TEST(Retry, TellsOnceAtInfoThenWaitsQuietly) {
  std::vector<std::string> lines;
  base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                   base::Level::kInfo);
  int runs = 0;
  base::BackOffSettings fast{.initial = std::chrono::milliseconds(1),
                             .max_interval = std::chrono::milliseconds(2),
                             .max_elapsed = std::chrono::milliseconds(50)};
  base::Status st = RunWithBackoffRetry(
      log,
      [&]() -> base::Status {
        ++runs;
        return base::Fail(Unavailable("Connection refused"));
      },
      fast);
  ASSERT_FALSE(st);
  EXPECT_GT(runs, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "INF control plane unavailable, retrying for up to 50ms: uploading material: rpc "
            "error: code = Unavailable desc = Connection refused");

  lines.clear();
  runs = 0;
  st = RunWithBackoffRetry(
      log,
      [&]() -> base::Status {
        ++runs;
        return base::Fail(Unavailable("DNS resolution failed for x.invalid:443"));
      },
      fast);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace qb::attestation
