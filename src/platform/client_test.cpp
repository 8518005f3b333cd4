#include <gtest/gtest.h>

#include <filesystem>

#include "backend/v1/products.pb.h"
#include "backend/v1/status.pb.h"
#include "base/files.h"
#include "frame/build_info.h"
#include "platform/backend_fixture_test.h"
#include "platform/client.h"
#include "platform/products.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;

TEST(PlatformClient, IdentityHeadersOnEveryClientButStatus) {
  testing::Backend b;
  struct Case {
    std::string token, org;
    bool auth, org_header;
  };
  const Case kCases[] = {
      {b.global.auth_token_raw, "acme", true, true},
      {"", "acme", false, true},
      {b.global.auth_token_raw, "", true, false},
  };
  for (const auto& c : kCases) {
    auto set = NewPlatformClient({.platform_api = b.server->URL()}, c.token, c.org);
    ASSERT_TRUE(set) << set.error().Message();
    size_t before = b.server->CallsOf("/backend.v1.ProductsService/List").size();
    (void)(*set)->products->List(base::Context::Background(), {});
    auto calls = b.server->CallsOf("/backend.v1.ProductsService/List");
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back().call;
    EXPECT_EQ(call.Header("authorization"), c.auth ? "Bearer " + c.token : "");
    EXPECT_EQ(call.Header("quillbeam-organization"), c.org_header ? "acme" : "");
    EXPECT_EQ(call.Header("quillbeam-cli-version"), frame::CLIVersion());
    EXPECT_NE(frame::CLIVersion().find('-'), std::string::npos);

    ASSERT_TRUE((*set)->status->Infoz(base::Context::Background(), {}));
    auto infoz = b.server->CallsOf(fakebackend::kInfoz);
    const auto& status = infoz.back().call;
    EXPECT_EQ(status.Header("authorization"), "");
    EXPECT_EQ(status.Header("quillbeam-organization"), "");
    EXPECT_EQ(status.Header("quillbeam-cli-version"), "");
  }
  auto lone = NewStatusClient({.platform_api = b.server->URL()});
  ASSERT_TRUE(lone);
  ASSERT_TRUE((*lone)->Infoz(base::Context::Background(), {}));
  EXPECT_EQ(b.server->CallsOf(fakebackend::kInfoz).back().call.Header("quillbeam-cli-version"), "");
}

TEST(PlatformClient, EveryCallHasADeadline) {
  testing::Backend b;
  // The defaults: a caller without a deadline sends the client's.
  auto set = NewPlatformClient({.platform_api = b.server->URL()}, b.global.auth_token_raw, "acme");
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE((*set)->status->Infoz(base::Context::Background(), {}));
  std::string sent =
      b.server->CallsOf(fakebackend::kInfoz).back().call.Header("connect-timeout-ms");
  ASSERT_FALSE(sent.empty());
  EXPECT_GT(std::stoll(sent), kPlatformCallTimeout.count() - 5000);
  EXPECT_LE(std::stoll(sent), kPlatformCallTimeout.count());

  // A server that does not answer ends the call at the deadline.
  b.server->SetDelay("/backend.v1.ProductsService/List", std::chrono::milliseconds(1500));
  auto quick = NewPlatformClient(
      {.platform_api = b.server->URL(), .call_timeout = std::chrono::milliseconds(300)},
      b.global.auth_token_raw, "acme");
  ASSERT_TRUE(quick);
  auto start = std::chrono::steady_clock::now();
  auto r = (*quick)->products->List(base::Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "deadline_exceeded: no answer within 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // never a hang
}

TEST(PlatformClient, CredentialsStayOffPlainHTTPToOtherHosts) {
  struct Case {
    std::string token, url;
    bool insecure;
    std::string want;  // empty: the headers are set
  };
  const Case kCases[] = {
      {"tok", "http://10.1.2.3:8080", false,
       "refusing to send credentials over plain http to http://10.1.2.3:8080"},
      {"tok", "HTTP://platform.example", false,
       "refusing to send credentials over plain http to HTTP://platform.example"},
      {"tok", "http://10.1.2.3:8080", true, ""},
      {"", "http://10.1.2.3:8080", false, ""},
      {"tok", "http://localhost:8080", false, ""},
      {"tok", "http://127.0.0.1:1", false, ""},
      {"tok", "https://platform.example", false, ""},
  };
  for (const auto& c : kCases) {
    auto intercept = NewRequestInterceptor(c.token, "acme", c.url, c.insecure);
    http::Headers h = {{"Authorization", "Bearer stale"}};
    auto st = intercept(nullptr, h);
    if (!c.want.empty()) {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(st) << c.url << ": " << st.error().Message();
    int auth = 0;
    for (const auto& [k, v] : h)
      if (k == "Authorization") {
        auth++;
        EXPECT_EQ(v, c.token.empty() ? "Bearer stale" : "Bearer " + c.token);
      }
    // Setting replaces the old value; an empty token leaves it as it was.
    EXPECT_EQ(auth, 1) << c.url;
  }

  // The refusal comes before anything is sent.
  testing::Backend b;
  auto set = NewPlatformClient({.platform_api = "http://10.1.2.3:9"}, "tok", "acme");
  ASSERT_TRUE(set);
  auto r = (*set)->products->List(base::Context::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "refusing to send credentials over plain http to http://10.1.2.3:9");
}

TEST(PlatformClient, BaseURLAndCertificateAuthorities) {
  EXPECT_EQ(PlatformURL(ClientSettings{}).error().Message(), "platform API endpoint is required");
  auto none = NewPlatformClient({.platform_ca = "/no/such/ca.pem"}, "t", "o");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "platform API endpoint is required");

  auto tmp = base::TempDir::Create("platform-ca");
  ASSERT_TRUE(tmp);
  const base::TempDir& dir = *tmp;
  auto pki = fakecp::MakeTestPKI(dir.path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto srv = fakebackend::ConnectServer::Start({.tls = *pki});
  ASSERT_TRUE(srv) << srv.error().Message();
  fakebackend::InstallStatus(**srv, std::make_shared<fakebackend::Model>());
  ASSERT_TRUE((*srv)->URL().starts_with("https://"));

  for (const std::string& ca : {pki->ca_file.string(), pki->ca_pem}) {
    auto set = NewPlatformClient({.platform_api = (*srv)->URL(), .platform_ca = ca}, "", "");
    ASSERT_TRUE(set) << set.error().Message();
    auto info = (*set)->status->Infoz(base::Context::Background(), {});
    EXPECT_TRUE(info) << info.error().Message();
  }
  auto untrusted = NewStatusClient({.platform_api = (*srv)->URL()});
  ASSERT_TRUE(untrusted);
  EXPECT_FALSE((*untrusted)->Infoz(base::Context::Background(), {}));

  auto missing = CreateHTTPClient({.platform_ca = (dir.path() / "absent.pem").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to append custom CA certificate");
  // A path that exists but cannot be read as a file.
  auto unreadable = CreateHTTPClient({.platform_ca = dir.path().string()});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with(
      "failed to load CA certificate: failed to read CA file " + dir.path().string() + ": "))
      << unreadable.error().Message();
}

TEST(PlatformClient, MissingClientFailsWithoutACall) {
  testing::Backend b;
  ActionOpts empty{.global = &b.global};
  size_t before = b.CallCount();
  auto r = ProductList(empty, std::nullopt).Run(base::Context::Background(), 1, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "create client: error: code = 401 reason = UNAUTHORIZED message = JWT token is "
            "missing metadata = map[] cause = <nil>");
  EXPECT_TRUE(base::Is(r.error(), ErrMissingClient()));
  const ReasonError* e = r.error().As<ReasonError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 401);
  EXPECT_EQ(b.CallCount(), before);
}

}  // namespace
}  // namespace qb::platform
