// `product version applicability` and `product api-token` against the
// local platform server: the matrix tables, background attaches, the
// output format checked before or after a change, token formats and
// expirations.
#include <gtest/gtest.h>

#include "backend/v1/product_api_token.pb.h"
#include "platformcmd/commands_fixture_test.h"

namespace qb::platformcmd {
namespace {

using testing::Commands;
using testing::Contains;
namespace pb = backend::v1;
const std::string kProductsService = "/backend.v1.ProductsService/";
const std::string kSet = kProductsService + "SetFrameworkApplicabilityExceptions";
const std::string kEdit = kProductsService + "EditVersion";
const char* kFw = "supply-chain-baseline";

struct Shop : Commands {
  Shop() {
    EXPECT_TRUE(Exec({"product", "create", "--name", "shop"}).status);
    EXPECT_TRUE(Exec({"product", "version", "create", "--product", "shop", "--name", "v1"}).status);
    for (const char* p : {"api", "web"}) {
      EXPECT_TRUE(Exec({"project", "create", "--name", p}).status);
      EXPECT_TRUE(Exec({"product", "version", "attach-project", "--product", "shop", "--version",
                        "v1", "--project", p, "--track-latest"})
                      .status);
    }
  }
  testing::Run Applicability(std::vector<std::string> args, const std::string& format = "table") {
    std::vector<std::string> all = {"product", "version", "applicability"};
    all.insert(all.end(), args.begin(), args.end());
    for (const char* f : {"--product", "shop", "--version", "v1"}) all.push_back(f);
    return Exec(all, format);
  }
};

TEST(ApplicabilityCmd, BackgroundAttachThenMatrixTables) {
  Shop c;
  auto r = c.Applicability({"describe"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "No frameworks attached to the product version\n");

  // The attach happens in the background: nothing to print yet.
  r = c.Applicability({"set", "--framework", kFw, "--state", "applicable"}, "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "{}\n");
  ASSERT_TRUE(c.Applicability({"remove", "--framework", kFw}).status);
  r = c.Applicability({"set", "--framework", kFw, "--state", "applicable"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "");

  std::string long_reason(70, 'r');
  long_reason += " and then some more words";
  r = c.Applicability({"set", "--framework", kFw, "--project", "web", "--state", "partial",
                       "--requirement", "sbom-present=" + long_reason, "--requirement",
                       "code-review", "--requirement", "no-critical-vulnerabilities=a,b",
                       "--reason", "shared"});
  ASSERT_TRUE(r.status) << r.Error();
  ASSERT_TRUE(Contains(r.out, "Framework: supply-chain-baseline")) << r.out;
  // Three rows for web, only the first naming it; the long reason wraps
  // inside its column; commas do not split a requirement.
  EXPECT_TRUE(Contains(r.out, "│ web              │ partially applicable │ code-review")) << r.out;
  EXPECT_TRUE(Contains(
      r.out, "│                  │                      │ no-critical-vulnerabilities │ a,b"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "│ Product defaults │ applicable")) << r.out;
  EXPECT_TRUE(Contains(r.out, "│ api              │ inherited")) << r.out;
  EXPECT_TRUE(Contains(r.out, long_reason.substr(0, 70))) << r.out;
  EXPECT_FALSE(Contains(r.out, long_reason)) << r.out;
  for (const auto& line : std::vector<std::string>{"├", "┼"}) EXPECT_TRUE(Contains(r.out, line));

  r = c.Applicability({"set", "--framework", kFw, "--project", "api", "--state", "not-applicable",
                       "--reason", "no\x1b[31mcode"},
                      "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(r.out.starts_with("{\n   \"frameworks\": [")) << r.out;
  r = c.Applicability({"describe"});
  EXPECT_TRUE(Contains(r.out,
                       "│ api              │ not applicable       │                             │ "
                       "no\\x1b[31mcode"))
      << r.out;
}

TEST(ApplicabilityCmd, FormatCheckedBeforeOrAfterTheChange) {
  Shop c;
  ASSERT_TRUE(c.Applicability({"set", "--framework", kFw, "--state", "applicable"}).status);
  size_t sets = c.backend.server->CallsOf(kSet).size();
  size_t edits = c.backend.server->CallsOf(kEdit).size();

  auto r = c.Applicability(
      {"set", "--framework", kFw, "--project", "web", "--state", "not-applicable", "--reason", "x"},
      "yaml");
  EXPECT_EQ(r.Error(), "format not implemented");
  r = c.Applicability({"remove", "--framework", kFw}, "yaml");
  EXPECT_EQ(r.Error(), "format not implemented");
  EXPECT_EQ(c.backend.server->CallsOf(kSet).size(), sets);
  EXPECT_EQ(c.backend.server->CallsOf(kEdit).size(), edits);

  ASSERT_TRUE(c.Applicability({"set", "--framework", kFw, "--project", "web", "--state",
                               "not-applicable", "--reason", "x"})
                  .status);
  r = c.Applicability({"reset", "--framework", kFw, "--project", "web"}, "yaml");
  EXPECT_EQ(r.Error(), "format not implemented");
  EXPECT_EQ(r.out, "");
  r = c.Applicability({"describe"});
  EXPECT_TRUE(Contains(r.out, "│ web              │ inherited")) << r.out;

  // Removing a framework the version lacks changes nothing and shows the
  // matrix as it is.
  ASSERT_TRUE(c.Applicability({"remove", "--framework", kFw}).status);
  r = c.Applicability({"remove", "--framework", kFw});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "No frameworks attached to the product version\n");

  r = c.Exec({"product", "version", "applicability", "describe", "extra", "--product", "shop",
              "--version", "v1"});
  EXPECT_EQ(r.Error(),
            "unknown command \"extra\" for \"quillbeam product version applicability describe\"");
  r = c.Applicability({"set", "--framework", kFw});
  EXPECT_EQ(r.Error(), "required flag(s) \"state\" not set");
}

TEST(ProductTokenCmd, FormatsExpirationsAndTheList) {
  Commands c;
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "shop"}).status);
  const std::string kTokens = "/backend.v1.ProductAPITokenService/Create";

  // Refused before anything is created.
  struct Case {
    std::vector<std::string> extra;
    std::string format, want;
  } bad[] = {
      {{}, "yaml", "format not implemented"},
      {{"--expiration", "7d"},
       "table",
       "invalid expiration format: time: unknown unit \"d\" in duration \"7d\" (use format like "
       "168h for 7 days)"},
      {{"--expiration", "1e3h"}, "table", "invalid expiration format: "},
      {{"--expiration", "99999999999h"},
       "table",
       "invalid expiration format: time: invalid duration \"99999999999h\" (use format like 168h "
       "for 7 days)"},
  };
  for (const auto& cs : bad) {
    std::vector<std::string> args = {"product", "api-token", "create", "--product",
                                     "shop",    "--name",    "ci"};
    args.insert(args.end(), cs.extra.begin(), cs.extra.end());
    auto r = c.Exec(args, cs.format);
    EXPECT_TRUE(r.Error().starts_with(cs.want)) << r.Error();
    EXPECT_EQ(r.out, "");
  }

  auto r = c.Exec({"product", "api-token", "create", "--product", "shop", "--name", "ci"}, "token");
  ASSERT_TRUE(r.status) << r.Error();
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find_first_of("\n "), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '.'), 2) << r.out;
  std::string jwt = r.out;

  r = c.Exec({"product", "api-token", "create", "--product", "shop", "--name", "week",
              "--expiration", "168h"},
             "json");
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "\"jwt\": \"")) << r.out;
  auto sent = c.backend.Requests<pb::ProductAPITokenServiceCreateRequest>(kTokens);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().expires_in().seconds(), 168 * 3600);
  EXPECT_FALSE(sent.front().has_expires_in());

  r = c.Exec({"product", "api-token", "create", "--product", "shop", "--name", "t"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "LAST USED AT")) << r.out;
  EXPECT_TRUE(
      Contains(r.out, "\nSave the following token since it will not be printed again: \n\n "))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "Never")) << r.out;

  r = c.Exec({"product", "token", "ls", "--product", "shop"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_TRUE(Contains(r.out, "LAST USED │")) << r.out;
  EXPECT_TRUE(Contains(r.out, "│ Never")) << r.out;
  EXPECT_FALSE(Contains(r.out, jwt)) << "a list never shows a token";

  r = c.Exec({"product", "api-token", "list", "--product", "nope"});
  EXPECT_EQ(r.Error(), "product \"nope\" not found");
}

TEST(ProductTokenCmd, RevokeAsksThroughTheForm) {
  Commands c;
  ASSERT_TRUE(c.Exec({"product", "create", "--name", "shop"}).status);
  ASSERT_TRUE(
      c.Exec({"product", "api-token", "create", "--product", "shop", "--name", "ci"}).status);
  auto r = c.Exec({"product", "api-token", "list", "--product", "shop"}, "json");
  auto pos = r.out.find("\"id\": \"");
  ASSERT_NE(pos, std::string::npos) << r.out;
  std::string id = r.out.substr(pos + 7, r.out.find('"', pos + 7) - pos - 7);

  std::vector<std::string> asked;
  base::Result<bool> answer = base::Fail("no terminal");
  auto saved = AskYesNoWith();
  AskYesNoWith() = [&](const std::string& q) -> base::Result<bool> {
    asked.push_back(q);
    return answer;
  };
  // A form that cannot ask fails the command; no is a cancellation.
  r = c.Exec({"product", "api-token", "revoke", "--product", "shop", "--id", id});
  EXPECT_EQ(r.Error(), "no terminal");
  answer = false;
  r = c.Exec({"product", "api-token", "revoke", "--product", "shop", "--id", id});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "Revocation cancelled\n");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "Are you sure you want to revoke token " + id + "?");
  r = c.Exec({"product", "api-token", "list", "--product", "shop"});
  EXPECT_TRUE(Contains(r.out, "│ -")) << r.out;

  r = c.Exec({"product", "api-token", "revoke", "--product", "shop", "--id", id, "--confirm"});
  ASSERT_TRUE(r.status) << r.Error();
  EXPECT_EQ(r.out, "API token revoked!\n");
  r = c.Exec({"product", "api-token", "list", "--product", "shop"});
  EXPECT_EQ(r.out, "there are no API tokens for this product\n");
  r = c.Exec({"product", "api-token", "list", "--product", "shop", "-a"});
  EXPECT_TRUE(Contains(r.out, id)) << r.out;
  EXPECT_FALSE(Contains(r.out, "│ -")) << r.out;
  EXPECT_EQ(asked.size(), 2u) << "--confirm asks nothing";
  AskYesNoWith() = saved;
}

}  // namespace
}  // namespace qb::platformcmd
