#include "runnerctx/github/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "runnerctx/test_support_test.h"

namespace qb::runnerctx::github {
namespace {

using fakeoidc::Response;
using testing::FixedClock;
using testing::Json;
using testing::kNow;
using testing::Sequence;
using testing::Waits;
using namespace std::chrono_literals;

struct Env {
  std::unique_ptr<fakeoidc::HttpServer> srv = testing::Server();
  Waits waits;
  Client client{"T0KEN", srv->url(), false, base::Logger()};
  Env() {
    client.sleep = waits.Fn();
    client.clock = FixedClock();
  }
};

std::string Reset(int64_t ahead) { return std::to_string(kNow + ahead); }

TEST(GitHubClient, PagedRetryWaits) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<long long> waits_ms;
    bool ok;
  };
  const Case cases[] = {
      {"retry-after 30", {{"Retry-After", "30"}}, {30000}, true},
      {"retry-after 90 refused", {{"Retry-After", "90"}}, {}, false},
      {"reset two minutes ahead",
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", Reset(120)}},
       {121000},
       true},
      {"no usable header", {}, {60000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.srv->Handle("/repos/o/r/branches",
                    Sequence({Response{.status = 429, .body = "{}", .headers = c.headers},
                              Response{.status = 200, .body = R"([{"name":"main"}])"}}));
    auto r = env.client.GetBranches(base::Context::Background(), "o", "r");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(fetcher::AsAPIError(r.error())->status_code, 429);
    }
    EXPECT_EQ(env.waits.Millis(), c.waits_ms);
  }
}

TEST(GitHubClient, BranchProtectionRetries) {
  auto policy = [] { return BranchProtectionRetryPolicy(std::make_shared<RetryBudget>(120s)); };
  {
    Env env;
    env.srv->Handle("/repos/o/r/branches/main/protection",
                    Sequence({Response{.status = 502}, Response{.status = 502},
                              Response{.status = 502}, Response{.status = 200, .body = "{}"}}));
    auto r =
        env.client.GetBranchProtection(base::Context::Background(), "o", "r", "main", policy());
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(env.waits.Millis(), (std::vector<long long>{1000, 2000, 4000}));
  }
  {
    Env env;
    env.srv->Handle("/repos/o/r/branches/main/protection", Json(502, ""));
    auto r =
        env.client.GetBranchProtection(base::Context::Background(), "o", "r", "main", policy());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed after 3 retries: API error (status 502)");
    EXPECT_EQ(testing::CountPath(*env.srv, "/repos/o/r/branches/main/protection"), 4u);
  }
  {
    Env env;
    env.srv->Handle("/repos/o/r/branches/main/protection",
                    Json(403, R"({"message":"API rate limit exceeded"})",
                         {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", Reset(600)}}));
    auto r =
        env.client.GetBranchProtection(base::Context::Background(), "o", "r", "main", policy());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "API error (status 403): API rate limit exceeded");
    EXPECT_TRUE(env.waits.list->empty());
    EXPECT_EQ(testing::CountPath(*env.srv, "/repos/o/r/branches/main/protection"), 1u);
  }
  {
    // A spent budget stops the retries.
    Env env;
    env.srv->Handle("/repos/o/r/branches/main/protection", Json(500, ""));
    auto p = BranchProtectionRetryPolicy(std::make_shared<RetryBudget>(2s));
    auto r = env.client.GetBranchProtection(base::Context::Background(), "o", "r", "main", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(env.waits.Millis(), (std::vector<long long>{1000}));
  }
}

TEST(GitHubClient, RetryWaitChoice) {
  auto err = [](std::vector<std::pair<std::string, std::string>> h, int status = 429) {
    fetcher::APIError e = fetcher::NewAPIError(status, "");
    for (auto& [k, v] : h) e.header[k].push_back(v);
    return e;
  };
  SysTime now{std::chrono::seconds(kNow)};
  auto both = [&](const char* ra) {
    return err(
        {{"Retry-After", ra}, {"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", Reset(44)}});
  };
  EXPECT_EQ(RetryWait(both("20"), 0, now).wait, 45s);
  EXPECT_TRUE(RetryWait(both("20"), 0, now).from_reset);
  EXPECT_EQ(RetryWait(both("50"), 0, now).wait, 50s);
  EXPECT_EQ(RetryWait(err({}, 429), 2, now).wait, 240s);
  EXPECT_EQ(RetryWait(err({}, 500), 2, now).wait, 4s);
  EXPECT_EQ(RetryWait(err({}, 500), 6, now).wait, 30s);
  EXPECT_TRUE(IsRateLimited(err({{"Retry-After", "1"}}, 403)));
  fetcher::APIError msg =
      fetcher::NewAPIError(403, R"({"message":"You have exceeded a secondary Rate Limit"})");
  EXPECT_TRUE(IsRateLimited(msg));
  EXPECT_FALSE(IsRateLimited(err({}, 403)));
}

TEST(GitHubClient, PacingBetweenPages) {
  struct Case {
    std::string remaining;
    std::vector<long long> waits_ms;
  };
  const Case cases[] = {{"50", {2000}}, {"5", {10000}}, {"500", {100}}, {"0", {101000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    Env env;
    std::string next =
        fmt::format("<{}/repos/o/r/tags?per_page=100&page=2>; rel=\"next\"", env.srv->url());
    env.srv->Handle("/repos/o/r/tags", [&](const fakeoidc::Request& r) {
      if (r.raw_query.find("page=2") != std::string::npos)
        return Response{.body = R"([{"name":"v2"}])"};
      return Response{.body = R"([{"name":"v1"}])",
                      .headers = {{"Link", next},
                                  {"X-RateLimit-Remaining", c.remaining},
                                  {"X-RateLimit-Reset", Reset(100)}}};
    });
    auto r = env.client.GetTags(base::Context::Background(), "o", "r");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(env.waits.Millis(), c.waits_ms);
  }
}

TEST(GitHubClient, LinksQueriesAndHeaders) {
  Env env;
  std::string base = env.srv->url();
  env.srv->Handle("/orgs/o/members", [&](const fakeoidc::Request& r) {
    if (r.raw_query.find("page=3") != std::string::npos) return Response{.body = R"([{"id":3}])"};
    return Response{
        .body = R"([{"id":1}])",
        .headers = {
            {"Link",
             "<" + base +
                 "/orgs/o/members?filter=2fa_disabled&per_page=100&page=3>; rel=\"Next\", <" +
                 base + "/x>; rel=\"last\""}}};
  });
  auto users = env.client.GetOrganizationMembersWithout2FA(base::Context::Background(), "o");
  ASSERT_EQ(users.size(), 2u);
  auto reqs = env.srv->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw_query, "filter=2fa_disabled&per_page=100");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer T0KEN");
  EXPECT_EQ(reqs[0].Header("accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].Header("x-github-api-version"), "2022-11-28");

  // Only prev and last: the walk ends.
  env.srv->Handle(
      "/repos/o/r/branches",
      Json(200, R"([{"name":"a"}])",
           {{"Link", "<" + base + "/p>; rel=\"prev\", <" + base + "/l>; rel=\"last\""}}));
  auto b = env.client.GetBranches(base::Context::Background(), "o", "r");
  ASSERT_TRUE(b);
  EXPECT_EQ(testing::CountPath(*env.srv, "/repos/o/r/branches"), 1u);
  EXPECT_EQ(reqs.size(), 2u);
  EXPECT_EQ(env.srv->requests().back().raw_query, "per_page=100");
  EXPECT_EQ(env.srv->requests().back().Header("accept"), "application/vnd.github.v3+json");
}

TEST(GitHubClient, TrailingSlashOfBaseURL) {
  auto srv = testing::Server();
  Client c("t", srv->url() + "/", false, base::Logger());
  c.sleep = Waits().Fn();
  std::string base = srv->url();
  srv->Handle("/repos/o/r/tags", [&](const fakeoidc::Request& r) {
    if (r.raw_query.find("page=2") != std::string::npos)
      return Response{.body = R"([{"name":"b"}])"};
    return Response{
        .body = R"([{"name":"a"}])",
        .headers = {{"Link", "<" + base + "/repos/o/r/tags?per_page=100&page=2>; rel=\"next\""}}};
  });
  auto r = c.GetTags(base::Context::Background(), "o", "r");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), 2u);
}

// The token goes over plain http to this machine only. "[::ffff:127.0.0.1]"
// names no loopback host by the rule while still reaching the fake here.
TEST(GitHubClient, NoTokenOverPlainHTTPToAnotherHost) {
  auto srv = testing::Server();
  srv->Handle("/repos/o/r/tags", Json(200, "[]"));
  std::string port = srv->url().substr(srv->url().rfind(':'));
  struct Case {
    std::string url;
    bool sent;
  };
  const Case kCases[] = {{"http://[::ffff:127.0.0.1]" + port, false},
                         {"HTTP://[::ffff:127.0.0.1]" + port + "/api", false},
                         {"http://localhost" + port, true},
                         {srv->url(), true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    size_t before = srv->requests().size();
    Client client("T0KEN-planted", c.url, false, base::Logger());
    client.sleep = Waits().Fn();
    auto r = client.GetTags(base::Context::Background(), "o", "r");
    if (c.sent) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("refusing to send credentials over plain http to " + c.url),
              std::string::npos)
        << r.error().Message();
    EXPECT_EQ(srv->requests().size(), before);
  }
}

TEST(GitHubClient, FailuresOfOneRequest) {
  Env env;
  env.srv->Handle("/repos/o/r/immutable-releases", Json(204, ""));
  auto r = env.client.GetImmutableReleasesSettings(base::Context::Background(), "o", "r");
  ASSERT_FALSE(r);
  ASSERT_NE(fetcher::AsAPIError(r.error()), nullptr);
  EXPECT_EQ(fetcher::AsAPIError(r.error())->status_code, 204);

  env.srv->Handle("/repos/o/r/tags", Json(200, "null"));
  auto tags = env.client.GetTags(base::Context::Background(), "o", "r");
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->empty());

  env.srv->Handle("/repos/o/r/branches", Json(200, R"({"name":"main"})"));
  auto b = env.client.GetBranches(base::Context::Background(), "o", "r");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message().rfind("failed to decode response: ", 0), 0u);

  // A redirect is an answer like any other: the token never follows it.
  env.srv->Handle("/repos/o/r", Json(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}));
  auto info = env.client.GetRepositoryInfo(base::Context::Background(), "o", "r");
  ASSERT_FALSE(info);
  EXPECT_EQ(fetcher::AsAPIError(info.error())->status_code, 302);

  env.srv->Handle("/orgs/o/custom-repository-roles", Json(403, "{}"));
  EXPECT_TRUE(env.client.GetCustomRepositoryRoles(base::Context::Background(), "o").empty());

  Client dead("t", "http://127.0.0.1:1", false, base::Logger());
  auto d = dead.GetRepositoryInfo(base::Context::Background(), "o", "r");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message().rfind("request failed: ", 0), 0u);
  EXPECT_EQ(d.error().Message().find("t@"), std::string::npos);

  EXPECT_EQ(PathEscape("feature/x"), "feature%2Fx");
  env.srv->Handle("/repos/o/r/branches/feature/x/protection", Json(200, "{}"));
  EXPECT_TRUE(env.client.GetBranchProtection(base::Context::Background(), "o", "r", "feature/x",
                                             DefaultRetryPolicy()));
}

TEST(GitHubClient, CancelledWaitEndsTheRequest) {
  auto srv = testing::Server();
  Client c("t", srv->url(), false, base::Logger());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  c.sleep = [ctx](const base::Context& x, std::chrono::nanoseconds) -> base::Status {
    ctx.Cancel();
    return base::Fail(*x.Err());
  };
  srv->Handle("/repos/o/r/tags", Json(429, "", {{"Retry-After", "5"}}));
  auto r = c.GetTags(ctx, "o", "r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

TEST(GitHubClient, NextLinkParser) {
  EXPECT_EQ(NextLink(R"(<https://a/x?page=2>; rel="next")"), "https://a/x?page=2");
  EXPECT_EQ(NextLink(R"(<https://a/1>; rel="prev", <https://a/3>;rel="NEXT")"), "https://a/3");
  EXPECT_FALSE(NextLink(R"(<https://a/1>; rel="last")"));
  EXPECT_FALSE(NextLink("<unterminated; rel=\"next\""));
}

}  // namespace
}  // namespace qb::runnerctx::github

namespace qb::runnerctx::github {
namespace {

TEST(GitHubClient, InsecureSwitchOverTLS) {
  auto d = base::TempDir::Create("qb-rc-tls");
  ASSERT_TRUE(d);
  std::string cert = (d->path() / "cert.pem").string(), key = (d->path() / "key.pem").string();
  auto gen = base::RunProcess(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}});
  if (!gen || gen->exit_code != 0) GTEST_SKIP() << "openssl is not available";
  testing::ClearProxyEnv();
  fakeoidc::TLSFiles files{cert, key};
  auto srv = fakeoidc::HttpServer::Start(&files);
  ASSERT_TRUE(srv) << srv.error().Message();
  (*srv)->Handle("/repos/o/r", Json(200, R"({"default_branch":"main"})"));
  Client strict("t", (*srv)->url(), false, base::Logger());
  auto refused = strict.GetRepositoryInfo(base::Context::Background(), "o", "r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("request failed: ", 0), 0u);
  Client insecure("t", (*srv)->url(), true, base::Logger());
  auto info = insecure.GetRepositoryInfo(base::Context::Background(), "o", "r");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->default_branch, "main");
}

}  // namespace
}  // namespace qb::runnerctx::github

namespace qb::runnerctx::github {
namespace {

TEST(GitHubClient, PagingThatNeverEndsStopsAtTheBound) {
  Env env;
  std::string base = env.srv->url();
  // Every page names one more after it.
  env.srv->Handle("/repos/o/r/tags", [&](const fakeoidc::Request& r) {
    int page = std::atoi(r.Params("page").empty() ? "1" : r.Params("page")[0].c_str());
    return Response{.body = R"([{"name":"v"}])",
                    .headers = {{"Link", fmt::format("<{}/repos/o/r/tags?per_page=100&page={}>; "
                                                     "rel=\"next\"",
                                                     base, page + 1)}}};
  });
  auto r = env.client.GetTags(base::Context::Background(), "o", "r");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(
                fmt::format("stopped after {} pages ({} items)", kMaxPages, kMaxPages)),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(testing::CountPath(*env.srv, "/repos/o/r/tags"), static_cast<size_t>(kMaxPages));
}

}  // namespace
}  // namespace qb::runnerctx::github
