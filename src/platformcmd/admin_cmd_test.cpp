// The hidden `admin` group against the local platform server: tokens with
// their secret shown once, SAML providers with presence-only booleans, and
// feature flags; the terminal questions that --yes never answers.
#include <gtest/gtest.h>

#include "backend/v1/instanceapitoken.pb.h"
#include "backend/v1/saml_idp.pb.h"
#include "base/files.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
namespace pb = backend::v1;
const std::string kInstanceTokens = "/backend.v1.InstanceAPITokenService/";
const std::string kSAML = "/backend.v1.SAMLIDPService/";
const std::string kFlags = "/backend.v1.FeatureFlagService/";

constexpr const char* kMetadata =
    R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="https://idp.example.com">)"
    R"(<md:SingleSignOnService Location="https://idp.example.com/sso"/></md:EntityDescriptor>)";

TEST(AdminCmd, TokensShowTheirSecretOnlyWhenCreated) {
  Commands c;
  size_t calls = c.backend.CallCount();
  auto r = c.Exec({"admin", "api-token", "create", "--name", "t", "--expiration", "7d"});
  EXPECT_TRUE(r.Error().starts_with("invalid expiration format: ")) << r.Error();
  EXPECT_TRUE(r.Error().ends_with(" (use format like 168h for 7 days)")) << r.Error();
  r = c.Exec({"admin", "api-token", "create", "--name", "t"}, "yaml");
  EXPECT_EQ(r.Error(), "format not implemented");
  EXPECT_EQ(c.backend.CallCount(), calls);

  r = c.Exec({"admin", "token", "create", "--name", "t", "--expiration", "168h"});
  ASSERT_TRUE(r.status) << r.Error();
  auto sent =
      c.backend.Requests<pb::InstanceAPITokenServiceCreateRequest>(kInstanceTokens + "Create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].expires_in().seconds(), 7 * 24 * 3600);
  EXPECT_TRUE(Contains(r.out, "Save the following token since it will not be printed again: \n\n "))
      << r.out;
  size_t at = r.out.find("again: \n\n ") + 10;
  std::string jwt = r.out.substr(at, r.out.find('\n', at) - at);
  ASSERT_GT(jwt.size(), 10u) << r.out;
  for (const auto& l : r.logs) EXPECT_FALSE(Contains(l, jwt)) << l;

  ASSERT_TRUE(c.Exec({"admin", "api-token", "create", "--name", "plain"}).status);
  r = c.Exec({"admin", "token", "ls"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Never")) << r.out;
  EXPECT_FALSE(Contains(r.out, jwt)) << r.out;
  r = c.Exec({"admin", "token", "ls"}, "json");
  EXPECT_FALSE(Contains(r.out, jwt)) << r.out;

  // The question is the terminal's: no terminal, no revocation, --yes or not.
  c.console = false;
  std::string id =
      base::Json::parse(c.Exec({"admin", "token", "ls"}, "json").out)["tokens"][0]["id"];
  r = c.Exec({"--yes", "admin", "token", "revoke", "--id", id});
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(c.backend.server->CallsOf(kInstanceTokens + "Revoke").empty());
  r = c.Exec({"admin", "token", "revoke", "--id", id, "--confirm"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "API token revoked!\n");
}

TEST(AdminCmd, SamlProvidersSendOnlyWhatWasGiven) {
  Commands c;
  auto dir = *base::TempDir::Create("qb-saml");
  std::string xml = (dir.path() / "md.xml").string(), empty = (dir.path() / "e.xml").string();
  ASSERT_TRUE(base::WriteFileAtomic(xml, kMetadata, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(empty, "", 0600));

  auto r = c.Exec({"admin", "saml-idp", "create", "--name", "n", "--domains", "a.com"});
  EXPECT_TRUE(Contains(r.Error(), "at least one of the flags in the group")) << r.Error();
  r = c.Exec({"admin", "saml-idp", "create", "--name", "n", "--domains", "a.com", "--metadata-url",
              "https://x", "--metadata-xml-file", xml});
  EXPECT_TRUE(Contains(r.Error(), "none of the others can be")) << r.Error();
  r = c.Exec({"admin", "saml-idp", "create", "--name", "n", "--domains", "a.com",
              "--metadata-xml-file", empty});
  EXPECT_EQ(r.Error(),
            "metadata source is required: provide --metadata-url or --metadata-xml-file");

  r = c.Exec({"admin", "saml-idp", "create", "--name", "Acme", "--domains", "a.com,b.com",
              "--metadata-xml-file", xml},
             "json");
  ASSERT_TRUE(r.status) << r.Error();
  std::string id = base::Json::parse(r.out)["item"]["id"];
  for (const auto& l : r.logs) EXPECT_FALSE(Contains(l, "EntityDescriptor")) << l;
  r = c.Exec({"admin", "saml-idp", "create", "--name", "B", "--domains", "c.com", "--metadata-url",
              "https://idp2.example.com", "--want-assertions-signed=false"});
  ASSERT_TRUE(r.status) << r.Error();
  auto sent = c.backend.Requests<pb::SAMLIDPServiceCreateRequest>(kSAML + "Create");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].has_want_assertions_signed());
  EXPECT_FALSE(sent[0].has_sign_requests());
  ASSERT_TRUE(sent[1].has_want_assertions_signed());
  EXPECT_FALSE(sent[1].want_assertions_signed());

  r = c.Exec({"admin", "saml-idp", "update", id, "--disabled", "--domains", "x.com,y.com"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "x.com, y.com")) << r.out;
  r = c.Exec({"admin", "saml-idp", "update", id, "--disabled=false"});
  ASSERT_TRUE(r.status) << r.Error();
  r = c.Exec({"admin", "saml-idp", "update", id});
  ASSERT_TRUE(r.status) << r.Error();
  auto updates = c.backend.Requests<pb::SAMLIDPServiceUpdateRequest>(kSAML + "Update");
  ASSERT_EQ(updates.size(), 3u);
  ASSERT_TRUE(updates[0].has_enabled());
  EXPECT_FALSE(updates[0].enabled());
  EXPECT_TRUE(updates[1].enabled());
  EXPECT_FALSE(updates[2].has_enabled());
  EXPECT_FALSE(updates[2].has_name());

  EXPECT_TRUE(Contains(c.Exec({"admin", "saml-idp", "get"}).Error(), "accepts 1 arg"));
  r = c.Exec({"admin", "saml-idp", "ls"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "Acme")) << r.out;
  r = c.Exec({"admin", "saml-idp", "delete", id, "--confirm"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "SAML IdP deleted!\n");
}

TEST(AdminCmd, FeatureFlags) {
  Commands c;
  auto r = c.Exec({"admin", "ff", "list"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "there are no feature flags\n");
  EXPECT_EQ(c.Exec({"admin", "ff", "list", "--page", "0"}).Error(),
            "page must be greater than or equal to 1");
  size_t calls = c.backend.CallCount();
  EXPECT_EQ(c.Exec({"admin", "ff", "set", "--name", "f"}, "yaml").Error(),
            "format not implemented");
  EXPECT_EQ(c.backend.CallCount(), calls);

  r = c.Exec({"admin", "feature-flag", "set", "--name", "f"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(base::Json::parse(r.out).contains("name")) << r.out;
  r = c.Exec({"admin", "ff", "set", "--name", "f", "--org", "acme", "--enabled"});
  ASSERT_TRUE(r.status) << r.Error();
  r = c.Exec({"admin", "ff", "ls"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "(global)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "acme")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nPage 1 of 1 (Total: ")) << r.out;

  // Without a terminal the question fails; with --confirm nothing is asked.
  c.console = false;
  r = c.Exec({"--yes", "admin", "ff", "remove", "--name", "f"});
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(c.backend.server->CallsOf(kFlags + "Remove").empty());
  r = c.Exec({"admin", "ff", "rm", "--name", "f", "--org", "acme", "--confirm"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "Removed the value of the flag \"f\" for the organization \"acme\".\n");
  r = c.Exec({"admin", "ff", "rm", "--name", "f", "--confirm"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "Removed the flag \"f\".\n");
}

}  // namespace
}  // namespace qb::platformcmd
