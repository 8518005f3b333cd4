#include "frame/token.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace qb::frame {
namespace {

using ::attestation::v1::Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN;
using ::attestation::v1::Attestation_Auth_AuthType_AUTH_TYPE_FEDERATED;
using ::attestation::v1::Attestation_Auth_AuthType_AUTH_TYPE_USER;

std::string Jwt(const std::string& claims,
                const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
  return Base64URLEncode(header) + "." + Base64URLEncode(claims) + ".c2lnbmF0dXJl";
}

TEST(Token, Kinds) {
  struct Case {
    const char* name;
    std::string claims;
    bool found;
    ParsedToken want;
  } cases[] = {
      {"user",
       R"({"aud":"user-auth.quillbeam","user_id":"u-1","exp":1})",
       true,
       {.id = "u-1", .token_type = Attestation_Auth_AuthType_AUTH_TYPE_USER}},
      {"api token",
       R"({"aud":"api-token-auth.quillbeam","jti":"t-1","org_id":"o-1","org_name":"Acme","token_name":"ci"})",
       true,
       {.id = "t-1",
        .org_id = "o-1",
        .org_name = "Acme",
        .token_type = Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN,
        .name = "ci"}},
      {"api token audience first in a list",
       R"({"aud":["api-token-auth.quillbeam","other"],"jti":"t-2"})",
       true,
       {.id = "t-2", .token_type = Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN}},
      {"api token audience second in a list",
       R"({"aud":["other","api-token-auth.quillbeam"],"jti":"t-2"})",
       false,
       {}},
      {"api token with a numeric org_name keeps it empty",
       R"({"aud":"api-token-auth.quillbeam","jti":"t-3","org_name":7})",
       true,
       {.id = "t-3", .token_type = Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN}},
      {"federated",
       R"({"aud":"quillbeam","iss":"https://ci.example","sub":"repo:x"})",
       true,
       {.id = "https://ci.example",
        .token_type = Attestation_Auth_AuthType_AUTH_TYPE_FEDERATED,
        .subject = "repo:x"}},
      {"federated with a numeric issuer",
       R"({"aud":"quillbeam","iss":5,"sub":"repo:x"})",
       false,
       {}},
      {"expired token is still read",
       R"({"aud":"user-auth.quillbeam","user_id":"u","exp":10})",
       true,
       {.id = "u", .token_type = Attestation_Auth_AuthType_AUTH_TYPE_USER}},
      {"user without user_id", R"({"aud":"user-auth.quillbeam"})", false, {}},
      {"numeric user_id", R"({"aud":"user-auth.quillbeam","user_id":12})", false, {}},
      {"audience compared exactly", R"({"aud":"User-Auth.quillbeam","user_id":"u"})", false, {}},
      {"unknown audience", R"({"aud":"elsewhere","user_id":"u"})", false, {}},
      {"no audience", R"({"user_id":"u"})", false, {}},
      {"numeric audience", R"({"aud":3,"user_id":"u"})", false, {}},
      {"empty audience list", R"({"aud":[],"user_id":"u"})", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseToken(Jwt(c.claims));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    ASSERT_EQ(r->has_value(), c.found) << c.name;
    if (!c.found) continue;
    const ParsedToken& t = **r;
    EXPECT_EQ(t.id, c.want.id) << c.name;
    EXPECT_EQ(t.org_id, c.want.org_id) << c.name;
    EXPECT_EQ(t.org_name, c.want.org_name) << c.name;
    EXPECT_EQ(t.token_type, c.want.token_type) << c.name;
    EXPECT_EQ(t.name, c.want.name) << c.name;
    EXPECT_EQ(t.subject, c.want.subject) << c.name;
  }
  auto empty = ParseToken("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

TEST(Token, MalformedTokensAreErrors) {
  std::string claims = Base64URLEncode(R"({"aud":"user-auth.quillbeam","user_id":"u"})");
  std::string header = Base64URLEncode(R"({"alg":"HS256"})");
  struct Case {
    const char* name;
    std::string token;
    const char* error;
  } cases[] = {
      {"one part", "abcdef", "token is malformed: token contains an invalid number of segments"},
      {"two parts", header + "." + claims,
       "token is malformed: token contains an invalid number of segments"},
      {"four parts", header + "." + claims + ".s.t",
       "token is malformed: token contains an invalid number of segments"},
      {"header not base64url", "!!!." + claims + ".sig",
       "token is malformed: could not base64 decode header"},
      {"padded header", Base64URLEncode("{\"alg\":\"HS256\"}x") + "=." + claims + ".sig",
       "token is malformed: could not base64 decode header"},
      {"claims not JSON", header + "." + Base64URLEncode("not json") + ".sig",
       "token is malformed: could not JSON decode claim"},
      {"claims a JSON list", header + "." + Base64URLEncode("[1,2]") + ".sig",
       "token is malformed: could not JSON decode claim"},
      {"header a JSON string", Base64URLEncode("\"x\"") + "." + claims + ".sig",
       "token is malformed: could not JSON decode header"},
      {"unknown algorithm", Base64URLEncode(R"({"alg":"XX1"})") + "." + claims + ".sig",
       "token is unverifiable: signing method (alg) is unavailable"},
      {"no algorithm", Base64URLEncode(R"({"typ":"JWT"})") + "." + claims + ".sig",
       "token is unverifiable: signing method (alg) is unavailable"},
      {"empty parts", "..", "token is malformed: could not JSON decode header"},
      {"binary garbage", std::string("\xff\x00.\x01.\x02", 6),
       "token is malformed: could not base64 decode header"},
  };
  for (const auto& c : cases) {
    auto r = ParseToken(c.token);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_EQ(MismatchedOrganization(c.token, "acme"), "") << c.name;
  }
}

// Claims of many keys once took quadratic time to read.
TEST(Token, ManyClaims) {
  std::string claims = R"({"aud":"user-auth.quillbeam","user_id":"u-1")";
  for (int i = 0; i < 100000; ++i) claims += ",\"c" + std::to_string(i) + "\":1";
  claims += "}";
  auto got = ParseToken(Jwt(claims));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->id, "u-1");
}

TEST(Token, MismatchedOrganization) {
  std::string api = Jwt(R"({"aud":"api-token-auth.quillbeam","jti":"t","org_name":"Acme"})");
  std::string api_unicode =
      Jwt(R"({"aud":"api-token-auth.quillbeam","jti":"t","org_name":"Ölwerk"})");
  std::string api_no_org = Jwt(R"({"aud":"api-token-auth.quillbeam","jti":"t"})");
  std::string user = Jwt(R"({"aud":"user-auth.quillbeam","user_id":"u","org_name":"Acme"})");
  std::string federated = Jwt(R"({"aud":"quillbeam","iss":"i","org_name":"Acme"})");
  struct Case {
    std::string token;
    const char* org;
    const char* want;
  } cases[] = {
      {api, "acme", ""},        {api, "Acme", ""},           {api, "acme-prod", "Acme"},
      {api, "", "Acme"},        {api_unicode, "ölwerk", ""}, {api_unicode, "olwerk", "Ölwerk"},
      {api_no_org, "acme", ""}, {user, "other", ""},         {federated, "other", ""},
      {"", "acme", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MismatchedOrganization(c.token, c.org), c.want) << c.org;
}

TEST(Token, Base64URLRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t n : {0u, 1u, 2u, 3u, 31u, 32u, 256u}) {
    std::string enc = Base64URLEncode(bytes.substr(0, n));
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos) << enc;
    auto dec = Base64URLDecode(enc);
    ASSERT_TRUE(dec.has_value()) << n;
    EXPECT_EQ(*dec, bytes.substr(0, n));
  }
  EXPECT_FALSE(Base64URLDecode("ab+/").has_value());
}

}  // namespace
}  // namespace qb::frame
