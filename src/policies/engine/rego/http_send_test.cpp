#include "policies/engine/rego/http_send.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>

#include "localserver/running.h"
#include "policies/engine/rego/boilerplate.h"
#include "policies/engine/rego/engine.h"

namespace qb::policies::engine::rego {
namespace {

// Calls http.send with the request object given as input.req and reports
// "<status_code> <raw_body>" as the violation.
engine::Policy SendPolicy() {
  auto src = InjectBoilerplate(
      "package quillbeam.http\n\nimport rego.v1\n\n"
      "violations contains sprintf(\"%d %s\", [r.status_code, r.raw_body]) if {\n"
      "  r := http.send(input.req)\n"
      "}\n",
      "http-policy");
  return {*src, "http-policy"};
}

base::Result<std::string> Send(const nlohmann::json& req, std::initializer_list<Option> opts) {
  auto eng = NewEngine(opts);
  nlohmann::json input = {{"req", req}};
  auto res = TRY(eng->Verify(Context::Background(), SendPolicy(), input.dump(), std::nullopt));
  if (res.violations.size() != 1) return base::Failf("{} violations", res.violations.size());
  return res.violations[0].violation;
}

class LocalServer {
 public:
  LocalServer() {
    srv_.Get("/ok", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(R"({"v": 1})", "application/json");
    });
    srv_.Get("/to-ok",
             [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ok"); });
    srv_.Get("/to-other-host", [this](const httplib::Request&, httplib::Response& r) {
      r.set_redirect(fmt::format("http://localhost:{}/ok", port_));
    });
    srv_.Get("/to-file", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("file:///etc/passwd");
    });
    srv_.Get("/huge", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(kMaxResponseBody + 1, 'x'), "text/plain");
    });
    running_.emplace(srv_);
    port_ = running_->port();
  }
  ~LocalServer() { running_->Stop(); }
  std::string Url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::optional<localserver::Running> running_;
};

TEST(HttpSendGuard, RefusedRequests) {
  struct Case {
    nlohmann::json req;
    std::string want;
  };
  const Case kCases[] = {
      {{{"method", "GET"}, {"url", "file:///etc/passwd"}}, "url scheme \"file\" is not allowed"},
      {{{"method", "GET"}, {"url", "FTP://quillbeam.dev/x"}}, "url scheme \"ftp\" is not allowed"},
      {{{"method", "GET"}, {"url", "quillbeam.dev/x"}}, "url scheme \"\" is not allowed"},
      {{{"method", "GET"}, {"url", 3}}, "url scheme \"\" is not allowed"},
      {{{"method", "GET"}, {"url", "https://quillbeam.dev"}, {"tls_client_key_file", "/k.pem"}},
       "request option \"tls_client_key_file\" is not allowed"},
      {{{"method", "GET"}, {"url", "https://quillbeam.dev"}, {"tls_ca_cert_env_variable", "X"}},
       "request option \"tls_ca_cert_env_variable\" is not allowed"},
      {{{"method", "GET"}, {"url", "https://quillbeam.dev"}, {"tls_insecure_skip_verify", true}},
       "request option \"tls_insecure_skip_verify\" is not allowed"},
      {{{"method", "GET"}, {"url", "https://example.com/"}}, "unallowed host: example.com"},
  };
  for (const auto& c : kCases) {
    auto got = Send(c.req, {});
    ASSERT_FALSE(got) << c.req.dump();
    EXPECT_NE(got.error().Message().find("failed to evaluate policy: "), std::string::npos);
    EXPECT_NE(got.error().Message().find("http.send: " + c.want), std::string::npos)
        << got.error().Message();
  }
}

TEST(HttpSendGuard, UrlScheme) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"https://a/b", "https"},
      {"HTTP://a", "http"},
      {"a/b", ""},
      {"", ""},
      {"localhost:8080", "localhost"},
      {":x", std::nullopt},
      {"1a:b", std::nullopt},
      {"http://a\n", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(UrlScheme(c.url), c.want) << c.url;
}

TEST(HttpSend, AgainstLocalServer) {
  LocalServer srv;
  auto allow = WithAllowedHostnames({"127.0.0.1"});
  struct Case {
    const char* name;
    nlohmann::json req;
    std::string want;  // the violation, or an error fragment when `fails`
    bool fails = false;
  };
  const Case kCases[] = {
      {"plain request", {{"method", "get"}, {"url", srv.Url("/ok")}}, "200 {\"v\": 1}"},
      {"redirects are not followed unless asked",
       {{"method", "GET"}, {"url", srv.Url("/to-ok")}},
       "302 "},
      {"redirect within allowed hosts",
       {{"method", "GET"}, {"url", srv.Url("/to-ok")}, {"enable_redirect", true}},
       "200 {\"v\": 1}"},
      {"redirect to a host outside the allow-list",
       {{"method", "GET"}, {"url", srv.Url("/to-other-host")}, {"enable_redirect", true}},
       "http.send: unallowed host: localhost",
       true},
      {"redirect to another scheme",
       {{"method", "GET"}, {"url", srv.Url("/to-file")}, {"enable_redirect", true}},
       "http.send: url scheme \"file\" is not allowed",
       true},
      {"response body over the cap",
       {{"method", "GET"}, {"url", srv.Url("/huge")}},
       "response body exceeds",
       true},
  };
  for (const auto& c : kCases) {
    auto got = Send(c.req, {allow});
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
          << c.name << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->substr(0, c.want.size()), c.want) << c.name;
    }
  }
}

TEST(HttpSend, PublicTargetsOnlyRefusesLoopback) {
  LocalServer srv;
  auto got = Send({{"method", "GET"}, {"url", srv.Url("/ok")}},
                  {WithAllowedHostnames({"127.0.0.1"}), WithPublicTargetsOnly()});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(
                "blocked outbound request: \"127.0.0.1\" resolves to non-public address 127.0.0.1"),
            std::string::npos)
      << got.error().Message();
}

TEST(HttpSend, RaiseErrorFalseGivesAnErrorObject) {
  auto eng = NewEngine({WithAllowedHostnames({"127.0.0.1"}), WithPublicTargetsOnly()});
  auto src = InjectBoilerplate(
      "package quillbeam.http\n\nimport rego.v1\n\n"
      "violations contains r.error.message if {\n"
      "  r := http.send({\"method\": \"GET\", \"url\": \"http://127.0.0.1:9/\", \"raise_error\": "
      "false})\n"
      "  r.status_code == 0\n"
      "}\n",
      "p");
  auto res = eng->Verify(Context::Background(), {*src, "p"}, "{}", std::nullopt);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->violations.size(), 1u);
  EXPECT_NE(res->violations[0].violation.find("blocked outbound request"), std::string::npos);
}

}  // namespace
}  // namespace qb::policies::engine::rego
