#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakeoidc/issuer.h"
#include "oidc/http.h"
#include "oidc/jose.h"
#include "oidc/provider.h"

namespace oidc {
namespace {

using nlohmann::json;

TEST(Base64URL, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    auto back = Base64URLDecode(Base64URLEncode(bytes));
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<char>(0xf0 + i));
  }
  EXPECT_FALSE(Base64URLDecode("ab+c"));  // standard alphabet is not base64url
  EXPECT_FALSE(Base64URLDecode("abcde"));
}

TEST(Loopback, Hosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.1.2.3", true},    {"localhost", true}, {"[::1]", true},
      {"::1", true},       {"127.0.0.256", false}, {"127.0.0", false},  {"127.example.com", false},
      {"10.0.0.1", false}, {"example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakeoidc::Issuer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    issuer_ = std::move(*started);
  }
  Provider Discover() {
    auto p = Provider::Discover(issuer_->url(), {});
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }
  std::unique_ptr<fakeoidc::Issuer> issuer_;
};

TEST_F(ProviderTest, VerifiesAndRefuses) {
  Provider provider = Discover();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  json base = {{"aud", {"quillbeam", "other"}}, {"sub", "repo:o/r"}};
  auto with = [&](json extra) {
    json c = base;
    c.update(extra);
    return c;
  };
  json rs_header = {{"alg", "RS256"}, {"kid", "rsa-1"}};
  std::string good = issuer_->Mint(base);
  std::string tampered = good;
  tampered[tampered.rfind('.') + 10] = tampered[tampered.rfind('.') + 10] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: accepted
  } cases[] = {
      {"rsa", good, ""},
      {"ec", issuer_->Mint(base, fakeoidc::KeyKind::kEC), ""},
      {"no kid tries every key",
       fakeoidc::SignToken({{"alg", "RS256"}}, with({{"iss", issuer_->url()}, {"exp", now + 60}}),
                           &issuer_->rsa()),
       ""},
      {"none",
       fakeoidc::SignToken({{"alg", "none"}}, with({{"iss", issuer_->url()}, {"exp", now + 60}}),
                           nullptr),
       "unsupported signing algorithm \"none\""},
      {"hmac",
       fakeoidc::SignToken({{"alg", "HS256"}, {"kid", "rsa-1"}},
                           with({{"iss", issuer_->url()}, {"exp", now + 60}}), nullptr, "secret"),
       "unsupported signing algorithm \"HS256\""},
      {"unknown kid",
       fakeoidc::SignToken({{"alg", "RS256"}, {"kid", "rsa-9"}},
                           with({{"iss", issuer_->url()}, {"exp", now + 60}}), &issuer_->rsa()),
       "no RS256 key with id \"rsa-9\" in the issuer's key set"},
      {"kid of the other type",
       fakeoidc::SignToken({{"alg", "RS256"}, {"kid", "ec-1"}},
                           with({{"iss", issuer_->url()}, {"exp", now + 60}}), &issuer_->rsa()),
       "no RS256 key with id \"ec-1\" in the issuer's key set"},
      {"tampered", tampered, "failed to verify signature"},
      {"expired", issuer_->Mint(with({{"exp", now - 10}})), "token is expired"},
      {"no expiry",
       fakeoidc::SignToken(rs_header, with({{"iss", issuer_->url()}}), &issuer_->rsa()),
       "token has no expiry"},
      {"not yet valid", issuer_->Mint(with({{"nbf", now + 3600}})), "token is not valid yet"},
      {"foreign issuer", issuer_->Mint(with({{"iss", "https://elsewhere.example"}})),
       "token issued by a different provider"},
      {"two parts", "a.b", "malformed token"},
      {"five parts", "a.b.c.d.e", "malformed token"},
      {"critical header",
       fakeoidc::SignToken({{"alg", "RS256"}, {"kid", "rsa-1"}, {"crit", {"exp"}}},
                           with({{"iss", issuer_->url()}, {"exp", now + 60}}), &issuer_->rsa()),
       "critical extensions"},
  };
  for (const auto& c : cases) {
    auto verified = provider.Verify(c.token, {.skip_client_id_check = true});
    if (c.error.empty()) {
      ASSERT_TRUE(verified) << c.name << ": " << verified.error().Message();
      EXPECT_EQ(verified->audience, (std::vector<std::string>{"quillbeam", "other"})) << c.name;
      EXPECT_EQ(verified->subject, "repo:o/r");
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << verified.error().Message();
    }
  }
}

TEST_F(ProviderTest, ClientIdentifierCheckWhenOn) {
  Provider provider = Discover();
  std::string raw = issuer_->Mint({{"aud", "quillbeam"}});
  EXPECT_TRUE(provider.Verify(raw, {.client_id = "quillbeam"}));
  auto refused = provider.Verify(raw, {.client_id = "other"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "expected audience \"other\"");
}

TEST_F(ProviderTest, DiscoveryFailures) {
  issuer_->SetDiscoveryIssuer("https://impostor.example");
  auto mismatch = Provider::Discover(issuer_->url(), {});
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().Message().find("issuer mismatch"), std::string::npos);

  issuer_->server().Handle("/.well-known/openid-configuration", [](const fakeoidc::Request&) {
    return fakeoidc::Response{.body = std::string(2 << 20, ' ')};
  });
  auto big = Provider::Discover(issuer_->url(), {});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("exceeds 1048576 bytes"), std::string::npos)
      << big.error().Message();

  issuer_->server().Handle("/.well-known/openid-configuration", [](const fakeoidc::Request&) {
    return fakeoidc::Response{.body = "<html>"};
  });
  auto html = Provider::Discover(issuer_->url(), {});
  ASSERT_FALSE(html);
  EXPECT_NE(html.error().Message().find("invalid discovery document"), std::string::npos);

  issuer_->server().Handle("/.well-known/openid-configuration", [](const fakeoidc::Request&) {
    return fakeoidc::Response{.status = 500, .body = "down"};
  });
  auto down = Provider::Discover(issuer_->url(), {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "fetching discovery document: 500 Internal Server Error: down");
}

TEST(Http, RefusesBeforeConnecting) {
  auto plain = HttpGet("http://example.com/x", {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "refusing plain http to example.com: https is required");
  auto ftp = HttpGet("ftp://127.0.0.1/x", {});
  ASSERT_FALSE(ftp);
  auto late = HttpGet("https://127.0.0.1:1/x",
                      {.deadline = std::chrono::system_clock::now() - std::chrono::seconds(1)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "context deadline exceeded");
}

TEST(Http, NoRedirectsAndTruncation) {
  auto srv = fakeoidc::HttpServer::Start();
  ASSERT_TRUE(srv);
  (*srv)->Handle("/moved", [](const fakeoidc::Request&) {
    return fakeoidc::Response{.status = 302, .headers = {{"Location", "/target"}}};
  });
  (*srv)->Handle("/big", [](const fakeoidc::Request&) {
    return fakeoidc::Response{.body = std::string(100000, 'x')};
  });
  auto moved = HttpGet((*srv)->url() + "/moved", {.headers = {{"Authorization", "secret"}}});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ((*srv)->requests().size(), 1u);

  auto cut = HttpGet((*srv)->url() + "/big", {.max_body = 100, .truncate_body = true});
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, std::string(100, 'x'));
  auto refused = HttpGet((*srv)->url() + "/big", {.max_body = 100});
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace oidc
