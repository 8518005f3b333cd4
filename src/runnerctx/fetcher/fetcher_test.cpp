#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runnerctx/fetcher/document.h"
#include "runnerctx/fetcher/errors.h"
#include "runnerctx/test_support_test.h"

namespace qb::runnerctx::fetcher {
namespace {

TEST(APIError, MessagesAndTypes) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    ErrorType type;
  };
  const Case cases[] = {
      {404, R"({"message":"Not Found","documentation_url":"https://x"})",
       "API error (status 404): Not Found", ErrorType::kNotFound},
      {500, "", "API error (status 500)", ErrorType::kUnknown},
      {500, "   ", "API error (status 500)", ErrorType::kUnknown},
      {502, "a\r\nb\nc", "API error (status 502): a b c", ErrorType::kUnknown},
      {400, R"({"message":""})", R"(API error (status 400): {"message":""})", ErrorType::kUnknown},
      {429, "slow down", "API error (status 429): slow down", ErrorType::kRateLimit},
      {418, "", "API error (status 418)", ErrorType::kUnknown},
      {403, "", "API error (status 403)", ErrorType::kPermission},
      {401, "", "API error (status 401)", ErrorType::kPermission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    APIError e = NewAPIError(c.status, c.body);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.type, c.type);
    EXPECT_TRUE(e.header.empty());
  }
}

TEST(Collector, RecordsPermissionSwallowsNotFoundPassesTheRest) {
  PermissionErrorCollector c;
  auto e401 = MakeError(NewAPIError(401, ""));
  auto e401b = MakeError(NewAPIError(401, R"({"message":"Bad credentials"})"));
  auto e403 = base::Wrap("listing", MakeError(NewAPIError(403, R"({"message":"Forbidden"})")));
  auto e404 = base::Wrap("wrapped", MakeError(NewAPIError(404, "")));
  EXPECT_TRUE(c.HandleError(std::nullopt, "X", "x", "m"));
  EXPECT_TRUE(c.HandleError(e401, "PERMISSION_RULESETS", "rulesets", "m"));
  EXPECT_TRUE(c.HandleError(e401b, "PERMISSION_RULESETS", "rulesets", "m"));
  EXPECT_TRUE(c.HandleError(e403, "PERMISSION_TAGS", "tags", "caller message"));
  EXPECT_TRUE(c.HandleError(e404, "PERMISSION_TAGS", "tags", "m"));
  auto other = c.HandleError(MakeError(NewAPIError(500, "boom")), "X", "tags", "m");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "error while retrieving tags: API error (status 500): boom");
  EXPECT_NE(AsAPIError(other.error()), nullptr);

  ASSERT_EQ(c.Errors().size(), 2u);
  EXPECT_EQ(c.Errors()[0].code, "AUTHENTICATION_FAILED");
  EXPECT_EQ(c.Errors()[0].message,
            "Authentication failed: invalid or expired token. Please verify your token is valid "
            "and not expired");
  EXPECT_EQ(c.Errors()[1].code, "PERMISSION_TAGS");
  EXPECT_EQ(c.Errors()[1].message, "caller message");
  EXPECT_EQ(c.Errors()[1].original_message, "listing: API error (status 403): Forbidden");
}

TEST(PartialDataError, Text) {
  PartialDataError p{{{"PERMISSION_RULESETS", "a", ""}, {"PERMISSION_TAGS", "b", ""}}};
  EXPECT_EQ(p.Text(),
            "partial data retrieved with issues: [PERMISSION_RULESETS] a; [PERMISSION_TAGS] b");
  auto e = base::Wrap("fetch", MakeError(p));
  ASSERT_NE(e.As<PartialDataError>(), nullptr);
}

TEST(ParseBranchPatterns, Pieces) {
  EXPECT_EQ(ParseBranchPatterns(" main , ,dev* "), (std::vector<std::string>{"main", "dev*"}));
  EXPECT_FALSE(ParseBranchPatterns("").has_value());
  EXPECT_EQ(ParseBranchPatterns(","), std::vector<std::string>{});
}

TEST(AppCommit, Versions) {
  EXPECT_EQ(AppCommitOf("1.2.3-SNAPSHOT-abc123"), "abc123");
  for (const char* v : {"1.2.3", "dev", "a-SNAPSHOT-b-c", "1-2-3"})
    EXPECT_EQ(AppCommitOf(v), "") << v;
}

TEST(Document, OrderedCompactAndValid) {
  RunnerContextResponse doc;
  doc.meta.id = DocumentID();
  doc.meta.generated_at = "2025-01-31T08:15:00Z";
  doc.data.tool = "platform@";
  doc.data.provider = "github";
  Repo r;
  r.owner = "o";
  r.repository = "r";
  Branch b{"main", {}, {}, {}};
  Rule rule{"pull_request", "true", {Ctx("ruleset", "x")}, {}};
  BypassConfiguration zero;
  zero.actor_type = "OrganizationAdmin";
  zero.bypass_mode = "always";
  BypassConfiguration full{7, "Team", "pull_request", "T", "t", {{"team_privacy", "closed"}}};
  rule.bypass_configuration = {zero, full};
  SettingContext team = Ctx("team:t", "write");
  team.members = {"alice"};
  rule.context.push_back(team);
  b.active_rules.push_back(rule);
  r.branches.push_back(b);
  r.tags.push_back({"v1", {}});
  r.settings.push_back({"s", "v", {}});
  r.users.push_back({"1", "u", {}, {}});
  doc.data.repos.push_back(r);
  std::string text = EncodeDocument(doc);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(
      text.rfind(
          R"({"meta":{"id":"quillbeam.dev/runner-context/v0.1","generated_at":"2025-01-31T08:15:00Z","errors":[]},"data":{"tool":"platform@","provider":"github","repos":[{"owner":"o","repository":"r","branches":[{"name":"main","active_rules":[{"name":"pull_request","enabled":"true","context":[{"name":"ruleset","value":"x","enabled":"true"},{"name":"team:t","value":"write","enabled":"true","members":["alice"]}],"bypass_configuration":[{"actor_type":"OrganizationAdmin","bypass_mode":"always"},{"actor_id":7,"actor_type":"Team","bypass_mode":"pull_request","actor_name":"T","actor_login":"t","actor_metadata":{"team_privacy":"closed"}}]}],"users":[],"commits":[]}],"tags":[{"name":"v1","active_rules":[]}],"settings":[{"name":"s","value":"v","context":[]}],"users":[{"id":"1","name":"u","roles":[],"settings":[]}]}]}})",
          0),
      0u)
      << text;
  testing::ExpectValidDocument(text);

  RunnerContextResponse odd;
  odd.meta.id = "a\"b\\c\n\x01\xff\xc3\xa9\xed\xa0\x80";
  std::string o = EncodeDocument(odd);
  EXPECT_EQ(
      o.rfind("{\"meta\":{\"id\":"
              "\"a\\\"b\\\\c\\n\\u0001\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",",
              0),
      0u)
      << o;
  EXPECT_TRUE(nlohmann::json::accept(o));

  RunnerContextResponse failed;
  failed.meta.id = DocumentID();
  failed.meta.errors = {{"FETCH_FAILED", "Failed to fetch repository data: x"}};
  failed.data.tool = "platform@";
  failed.data.provider = "gitlab";
  std::string f = EncodeDocument(failed);
  EXPECT_NE(f.find(R"("repos":[])"), std::string::npos);
  EXPECT_EQ(f.find("generated_at"), std::string::npos);
  testing::ExpectValidDocument(f);
}

}  // namespace
}  // namespace qb::runnerctx::fetcher
