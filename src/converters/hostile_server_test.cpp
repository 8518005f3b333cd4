// The converter clients against a hostile tool server: paging that never
// ends, a page far larger than any real one, and a server too slow for the
// transform's time limit.
#include <gtest/gtest.h>

#include <atomic>

#include "converters/fake_server_test.h"
#include "converters/salt/client.h"
#include "converters/sonarqube/client.h"

namespace sq = qb::converters::sonarqube;
namespace salt = qb::converters::salt;
using qb::converters::testing::FakeAPI;
using qb::converters::testing::RecordingSleeper;

namespace {

class HostileServer : public ::testing::Test {
 protected:
  void SetUp() override { qb::converters::testing::ClearProxyEnv(); }
  RecordingSleeper sleeper_;
};

// A page of one issue that always announces a billion more.
void EndlessIssues(FakeAPI& api) {
  api.Handle("/api/issues/search", [](const httplib::Request& req, httplib::Response& res) {
    int page = std::stoi(req.get_param_value("p"));
    res.set_content(
        fmt::format(R"({{"paging":{{"pageIndex":{},"pageSize":500,"total":1000000000}},)"
                    R"("issues":[{{"key":"k{}","rule":"r"}}]}})",
                    page, page),
        "application/json");
  });
}

// The token goes over plain http to this machine only, as the platform's
// does. "[::ffff:127.0.0.1]" names no loopback host by the rule while still
// reaching the fake here.
TEST_F(HostileServer, NoTokenOverPlainHTTPToAnotherHost) {
  FakeAPI api;
  api.Handle("/api/server/version",
             [](const auto&, auto& res) { res.set_content("10.4", "text/plain"); });
  api.Handle("/v1/endpoints", [](const auto&, auto& res) {
    res.set_content(R"({"data":[],"total":0})", "application/json");
  });
  std::string port = api.URL().substr(api.URL().rfind(':'));
  const std::string remote = "http://[::ffff:127.0.0.1]" + port;
  const std::string refusal = "refusing to send credentials over plain http to " + remote;
  sq::Client sonar(remote, "sq-planted", {sq::WithSleeper(sleeper_.Fn())});
  auto version = sonar.FetchServerVersion();
  ASSERT_FALSE(version);
  EXPECT_NE(version.error().Message().find(refusal), std::string::npos)
      << version.error().Message();
  salt::Client s(remote, "salt-planted", {salt::WithSleeper(sleeper_.Fn())});
  auto endpoints = s.FetchEndpoints({}, "", "", "");
  ASSERT_FALSE(endpoints);
  EXPECT_NE(endpoints.error().Message().find(refusal), std::string::npos)
      << endpoints.error().Message();
  EXPECT_TRUE(api.Requests().empty());
  // A loopback address by name takes the token.
  sq::Client local("http://localhost" + port, "sq-planted", {sq::WithSleeper(sleeper_.Fn())});
  auto ok = local.FetchServerVersion();
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(HostileServer, SonarQubePagingThatNeverEndsStopsAtTheBound) {
  FakeAPI api;
  EndlessIssues(api);
  sq::Client c(api.URL(), "tok", {sq::WithSleeper(sleeper_.Fn()), sq::WithMaxPages(30)});
  auto got = c.FetchIssues("proj", "main", {}, {}, {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the list stopped after 30 pages (30 records), the most one list may take: the "
            "server kept announcing more");
  EXPECT_EQ(api.Requests().size(), 30u);
  // Without the option the documented bound holds.
  EXPECT_EQ(sq::kMaxPages, 1000);
}

TEST_F(HostileServer, SaltPagingThatNeverEndsStopsAtTheBound) {
  FakeAPI api;
  api.Handle("/v1/unified-inventory/endpoints", [](const httplib::Request& req,
                                                   httplib::Response& res) {
    int offset = std::stoi(req.get_param_value("offset"));
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) items.push_back({{"id", fmt::format("e{}", offset + i)}});
    res.set_content(
        nlohmann::json{{"startOffset", offset}, {"endOffset", offset + 100}, {"response", items}}
            .dump(),
        "application/json");
  });
  salt::Client c(api.URL(), "tok", {salt::WithSleeper(sleeper_.Fn()), salt::WithMaxPages(7)});
  auto got = c.FetchEndpoints({}, "", "", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "the list stopped after 7 pages (700 records), the most one list may take: the "
            "server kept announcing more");
  EXPECT_EQ(api.Requests().size(), 7u);
  EXPECT_EQ(salt::kMaxPages, 1000);
}

// Every offset answered with the same page, announcing more for ever: the
// second page brings nothing new and ends each list.
TEST_F(HostileServer, SaltServerGoingRoundEndsAtTheFirstRepeat) {
  FakeAPI api;
  auto same_page = [](const char* key, const char* prefix) {
    return [key, prefix](const httplib::Request&, httplib::Response& res) {
      nlohmann::json items = nlohmann::json::array();
      for (int i = 0; i < 100; ++i) items.push_back({{key, fmt::format("{}{}", prefix, i)}});
      res.set_content(
          nlohmann::json{{"startOffset", 0}, {"endOffset", 1000000000}, {"response", items}}.dump(),
          "application/json");
    };
  };
  api.Handle("/v1/unified-inventory/endpoints", same_page("id", "e"));
  api.Handle("/v1/apigovern/posture/gaps", same_page("postureGapId", "g"));
  salt::Client c(api.URL(), "tok", {salt::WithSleeper(sleeper_.Fn())});
  auto endpoints = c.FetchEndpoints({}, "", "", "");
  ASSERT_TRUE(endpoints) << endpoints.error().Message();
  EXPECT_EQ(endpoints->size(), 100u);
  auto gaps = c.FetchPostureGaps({}, {}, {});
  ASSERT_TRUE(gaps) << gaps.error().Message();
  EXPECT_EQ(gaps->size(), 100u);
  EXPECT_EQ(api.Requests().size(), 4u);
}

// A page of 2 GiB, made by the server as it is sent: the client stops
// reading at its cap and nothing near the page's size is ever held.
TEST_F(HostileServer, HugePageEndsAtTheCap) {
  FakeAPI api;
  std::atomic<uint64_t> sent{0};
  api.Handle("/api/issues/search", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      static const std::string kFiller(1 << 20, ' ');
      std::string head = R"({"paging":{"pageIndex":1,"pageSize":500,"total":1},"issues":[)";
      if (!sink.write(head.data(), head.size())) return false;
      for (uint64_t n = 0; n < (uint64_t{2} << 30) / kFiller.size(); ++n) {
        if (!sink.write(kFiller.data(), kFiller.size())) return false;
        sent += kFiller.size();
      }
      sink.write("]}", 2);
      sink.done();
      return true;
    });
  });
  sq::Client c(api.URL(), "tok", {sq::WithSleeper(sleeper_.Fn())});
  auto got = c.FetchIssues("proj", "main", {}, {}, {}, {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(fmt::format("response body exceeds {} bytes",
                                                   qb::converters::http::kMaxAnswerBytes)),
            std::string::npos)
      << got.error().Message();
  EXPECT_LT(sent.load(), uint64_t{1} << 30);
}

TEST_F(HostileServer, SlowServerEndsAtTheTimeLimit) {
  FakeAPI api;
  std::atomic<bool> done{false};
  api.Handle("/api/server/version", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 100 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content("10.4", "text/plain");
  });
  sq::Client c(api.URL(), "tok",
               {sq::WithSleeper(sleeper_.Fn()), sq::WithTimeLimit(std::chrono::milliseconds(400))});
  auto start = std::chrono::steady_clock::now();
  auto got = c.FetchServerVersion();
  done = true;
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_NE(got.error().Message().find("the transform's time limit of 400ms ran out"),
            std::string::npos)
      << got.error().Message();
}

// Retries of a failing server do not wait past the time limit either.
TEST_F(HostileServer, RetryWaitsStopAtTheTimeLimit) {
  FakeAPI api;
  api.Handle("/v1/unified-inventory/endpoints",
             [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  salt::Client c(api.URL(), "tok", {salt::WithTimeLimit(std::chrono::milliseconds(500))});
  auto start = std::chrono::steady_clock::now();
  auto got = c.FetchEndpoints({}, "", "", "");
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(got.error().Message().find("time limit of 500ms ran out"), std::string::npos)
      << got.error().Message();
}

}  // namespace
