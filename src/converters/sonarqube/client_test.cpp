#include "converters/sonarqube/client.h"

#include <gtest/gtest.h>

#include "converters/fake_server_test.h"

namespace sq = qb::converters::sonarqube;
using qb::converters::testing::FakeAPI;
using qb::converters::testing::RecordingSleeper;

namespace {

class SonarClient : public ::testing::Test {
 protected:
  void SetUp() override { qb::converters::testing::ClearProxyEnv(); }
  sq::Client NewClient(const std::string& url, const std::string& token = "tok") {
    return sq::Client(url, token, {sq::WithSleeper(sleeper_.Fn())});
  }
  RecordingSleeper sleeper_;
};

std::string IssuesPage(int page, int size, int total, int count) {
  nlohmann::json issues = nlohmann::json::array();
  for (int i = 0; i < count; ++i)
    issues.push_back({{"key", fmt::format("k{}-{}", page, i)}, {"rule", "r"}});
  return nlohmann::json{{"paging", {{"pageIndex", page}, {"pageSize", size}, {"total", total}}},
                        {"issues", issues}}
      .dump();
}

TEST_F(SonarClient, PagingStopsWhenPagesCoverTheTotal) {
  struct Case {
    int total;
    int requests;
  };
  for (const Case c : {Case{1000, 2}, Case{1001, 3}, Case{0, 1}}) {
    FakeAPI api;
    api.Handle("/api/issues/search", [&](const httplib::Request& req, httplib::Response& res) {
      int page = std::stoi(req.get_param_value("p"));
      int left = std::max(0, c.total - (page - 1) * 500);
      res.set_content(IssuesPage(page, 500, c.total, std::min(left, 500)), "application/json");
    });
    auto got = NewClient(api.URL()).FetchIssues("proj", "main", {}, {}, {}, {});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), static_cast<size_t>(c.total));
    EXPECT_EQ(api.Requests().size(), static_cast<size_t>(c.requests)) << c.total;
  }
}

// Every page is read into the memory of the one before: a short page after
// a long one holds nothing of it, and a page with invalid UTF-8, parsed
// where it lies at first, still reads as U+FFFD.
TEST_F(SonarClient, PagesReadIntoOneBufferStayApart) {
  FakeAPI api;
  api.Handle("/api/issues/search", [](const httplib::Request& req, httplib::Response& res) {
    int page = std::stoi(req.get_param_value("p"));
    if (page == 1) {
      res.set_content(IssuesPage(1, 2, 3, 2), "application/json");
      return;
    }
    res.set_content(
        "{\"paging\":{\"pageSize\":2,\"total\":3},"
        "\"issues\":[{\"key\":\"k\xff\",\"rule\":\"r2\"}]}",
        "application/json");
  });
  auto got = NewClient(api.URL()).FetchIssues("proj", "main", {}, {}, {}, {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[1].key, "k1-1");
  EXPECT_EQ((*got)[2].key, "k\xEF\xBF\xBD");
  EXPECT_EQ((*got)[2].rule, "r2");
}

TEST_F(SonarClient, PagingEndsOnPageSizeZeroOrEmptyPage) {
  FakeAPI api;
  api.Handle("/api/issues/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(IssuesPage(1, 0, 5000, 3), "application/json");
  });
  api.Handle("/api/hotspots/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"paging":{"pageSize":500,"total":9999},"hotspots":[]})",
                    "application/json");
  });
  auto c = NewClient(api.URL());
  ASSERT_TRUE(c.FetchIssues("p", "b", {}, {}, {}, {}));
  ASSERT_TRUE(c.FetchHotspots("p", "b", {}, {}));
  EXPECT_EQ(api.Requests().size(), 2u);
}

TEST_F(SonarClient, QueryHeadersAndBaseURL) {
  FakeAPI api;
  api.Handle("/api/issues/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(IssuesPage(1, 500, 0, 0), "application/json");
  });
  auto with_token = NewClient(api.URL() + "///");
  ASSERT_TRUE(with_token.FetchIssues("proj", "feature x", {"HIGH", "LOW"}, {"SECURITY"}, {"OPEN"},
                                     {"cpp:S1", "c:S2"}));
  auto without = NewClient(api.URL(), "");
  ASSERT_TRUE(without.FetchIssues("proj", "main", {}, {}, {}, {}));
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/issues/search");
  EXPECT_EQ(
      reqs[0].query,
      "branch=feature+x&components=proj&impactSeverities=HIGH%2CLOW&"
      "impactSoftwareQualities=SECURITY&issueStatuses=OPEN&p=1&ps=500&rules=cpp%3AS1%2Cc%3AS2");
  EXPECT_EQ(reqs[0].authorization, "Bearer tok");
  EXPECT_EQ(reqs[1].query, "branch=main&components=proj&p=1&ps=500");
  EXPECT_EQ(reqs[1].authorization, "");
}

TEST_F(SonarClient, RetriesOnlyOverloadAnswers) {
  struct Case {
    std::vector<int> statuses;
    std::vector<int> waits;
    std::string error;  // empty: success
  };
  const Case kCases[] = {
      {{503, 503, 503},
       {1, 2, 4},
       "max retries exceeded: SonarQube API returned 503 for /api/server/version: busy\\n"},
      {{503, 200}, {1}, ""},
      {{429, 429, 200}, {1, 2}, ""},
      // A 204 answer carries no body.
      {{204}, {}, "SonarQube API returned 204 for /api/server/version: "},
      {{302}, {}, "SonarQube API returned 302 for /api/server/version: busy\\n"},
      {{400}, {}, "SonarQube API returned 400 for /api/server/version: busy\\n"},
      {{401},
       {},
       "SonarQube API returned 401 Unauthorized for /api/server/version\n  → Check that your "
       "token is valid and has 'Browse' permission on the project\n  → Verify the token has not "
       "expired"},
      {{404},
       {},
       "SonarQube API returned 404 Not Found for /api/server/version\n  → Verify the project key "
       "and branch name exist in SonarQube"},
  };
  for (const Case& c : kCases) {
    FakeAPI api;
    auto n = std::make_shared<size_t>(0);
    api.Handle("/api/server/version", [&c, n](const httplib::Request&, httplib::Response& res) {
      int s = c.statuses[std::min(*n, c.statuses.size() - 1)];
      ++*n;
      res.status = s;
      res.set_content(s == 200 ? "10.4.1\n" : "busy\n", "text/plain");
      if (s == 302) res.set_header("Location", "/elsewhere");
    });
    sleeper_.waits->clear();
    auto got = NewClient(api.URL()).FetchServerVersion();
    EXPECT_EQ(*sleeper_.waits, c.waits) << c.statuses[0];
    EXPECT_EQ(api.Requests().size(), c.statuses.size());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "10.4.1");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "fetching server version: " + c.error);
    const sq::APIError* e = got.error().As<sq::APIError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status_code, c.statuses.back());
    if (e->status_code != 204) {
      EXPECT_EQ(e->body, "busy\n");
    }  // whole, unescaped
    EXPECT_EQ(e->path, "/api/server/version");
  }
}

TEST_F(SonarClient, RefusedConnectionIsTriedOnce) {
  std::string url;
  {
    FakeAPI gone;
    url = gone.URL();
  }
  auto got = NewClient(url).FetchIssues("p", "b", {}, {}, {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind(
                "fetching issues (page 1): executing request to /api/issues/search: ", 0),
            0u)
      << got.error().Message();
  EXPECT_TRUE(sleeper_.waits->empty());
}

TEST_F(SonarClient, HotspotPriorityFilterIsClientSide) {
  FakeAPI api;
  api.Handle("/api/hotspots/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"paging":{"pageIndex":1,"pageSize":500,"total":3},"hotspots":[
      {"key":"a","ruleKey":"r","vulnerabilityProbability":"LOW"},
      {"key":"b","ruleKey":"r","vulnerabilityProbability":"HIGH"},
      {"key":"c","ruleKey":"r","vulnerabilityProbability":"MEDIUM"}]})",
                    "application/json");
  });
  struct Case {
    std::vector<std::string> priorities;
    std::vector<std::string> keys;
  };
  const Case kCases[] = {
      {{}, {"a", "b", "c"}},
      {{"high", "medium"}, {"b", "c"}},
      {{"NONE"}, {}},
  };
  for (const Case& c : kCases) {
    auto got = NewClient(api.URL()).FetchHotspots("p", "main", c.priorities, {});
    ASSERT_TRUE(got);
    std::vector<std::string> keys;
    for (const auto& h : *got) keys.push_back(h.key);
    EXPECT_EQ(keys, c.keys);
  }
  auto reqs = api.Requests();
  EXPECT_EQ(reqs[0].query, "branch=main&p=1&projectKey=p&ps=500&status=TO_REVIEW");
}

TEST(ExtractCWEs, SourcesInOrder) {
  struct Case {
    const char* name;
    sq::RuleDetails rule;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"standards win",
       {.security_standards = {{"cwe", {"79", "", "79", "89"}}}, .tags = {"CWE-352"}},
       {"79", "89"}},
      {"tags",
       {.sys_tags = {"cwe", "cwe-0079"}, .tags = {"CWE-352", "CWE-79abc", "XCWE-79", "CWE-352"}},
       {"0079", "352"}},
      {"description",
       {.description_sections = {{"root_cause",
                                  "<a href=\"https://cwe.mitre.org/CWE-22\">CWE-22</a> see CWE-22"},
                                 {"how_to_fix", "cwe-20 and CWE 79"}}},
       {"22", "20"}},
      {"empty standard falls through",
       {.security_standards = {{"cwe", {""}}}, .tags = {"CWE-1"}},
       {"1"}},
      {"nothing", {}, {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(sq::ExtractCWEs(&c.rule), c.want) << c.name;
  EXPECT_TRUE(sq::ExtractCWEs(nullptr).empty());
}

TEST_F(SonarClient, EnricherCachesOnlySuccessfulRules) {
  FakeAPI api;
  auto calls = std::make_shared<int>(0);
  api.Handle("/api/rules/show", [calls](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("key") == "flaky" && (*calls)++ == 0) {
      res.status = 400;
      return;
    }
    res.set_content(R"({"rule":{"key":"x","securityStandards":{"cwe":["89"]}}})",
                    "application/json");
  });
  auto c = NewClient(api.URL());
  sq::Enricher e(c, base::Logger());
  std::vector<sq::Issue> issues(4);
  issues[0].rule = "flaky";
  issues[1].rule = "flaky";
  issues[2].rule = "flaky";
  issues[3].rule = "other";
  e.EnrichIssues(issues);
  EXPECT_TRUE(issues[0].cwes.empty());
  EXPECT_EQ(issues[1].cwes, std::vector<std::string>{"89"});
  EXPECT_EQ(issues[2].cwes, std::vector<std::string>{"89"});
  EXPECT_EQ(e.RuleCache().size(), 2u);
  EXPECT_EQ(api.Requests().size(), 3u);
}

TEST(SonarDecode, WrongTypesAreErrors) {
  const char* kBad[] = {
      R"([])",
      R"({"paging":[]})",
      R"({"issues":{}})",
      R"({"issues":[{"line":"7"}]})",
      R"({"issues":[{"key":7}]})",
      R"({"issues":[{"textRange":3}]})",
      R"({"issues":[{"line":1.5}]})",
      "{\"issues\":",
  };
  for (const char* b : kBad) EXPECT_FALSE(sq::DecodeIssues(b)) << b;
  auto ok = sq::DecodeIssues("{\"issues\":[{\"message\":\"a\xff\"}],\"extra\":1}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->issues[0].message, "a\xEF\xBF\xBD");
}

TEST(SonarDecode, KeysNumbersAndNesting) {
  struct Case {
    std::string body;
    std::string want;  // the first issue's key and line, or the error
  };
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  const Case kCases[] = {
      // An exact key beats any other spelling, wherever it stands.
      {R"({"issues":[{"KEY":"a","key":"b","Key":"c"}]})", "b 0"},
      // Without an exact key the first spelling wins, with its last value.
      {R"({"issues":[{"Key":"a","KEY":"c","Key":"d"}]})", "d 0"},
      {R"({"issues":[{"key":"a","key":null}]})", " 0"},
      // Numbers beyond 64 bits read as fractions: an error only where read.
      {R"({"issues":[{"key":"k","effort":123456789012345678901234567890}]})", "k 0"},
      {R"({"issues":[{"line":-9223372036854775809}]})", "field \"line\": want an integer"},
      {R"({"issues":[{"line":9223372036854775808}]})", "field \"line\": want an integer in range"},
      {R"({"issues":[{"key":"k","line":9223372036854775807}]})", "k 9223372036854775807"},
      {"{\"issues\":[{\"key\":\"\xff\",\"x\":1e999999}]}", "invalid JSON"},
      {R"({"issues":[{"key":"k","flows":)" + deep + "}]}",
       "JSON document exceeds the maximum nesting depth of 1000"},
      {R"({"issues":[null]})", " 0"},
      {R"({"issues":[{"key":"k"}]} x)", "invalid JSON"},
  };
  for (const Case& c : kCases) {
    auto got = sq::DecodeIssues(c.body);
    std::string text = got ? fmt::format("{} {}", got->issues.at(0).key, got->issues.at(0).line)
                           : got.error().Message();
    EXPECT_EQ(text, c.want) << c.body;
  }
}

}  // namespace
