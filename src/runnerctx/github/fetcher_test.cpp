#include "runnerctx/github/fetcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "runnerctx/fetcher/document.h"
#include "runnerctx/github/access.h"
#include "runnerctx/github/protection.h"
#include "runnerctx/github/rulesets.h"
#include "runnerctx/test_support_test.h"

namespace qb::runnerctx::github {
namespace {

using fakeoidc::Response;
using testing::Json;
using testing::Waits;

constexpr const char* kBranches =
    R"([{"name":"main","protected":true},{"name":"dev","protected":false}])";
constexpr const char* kTags = R"([{"name":"v2"},{"name":"v1"}])";
constexpr const char* kRuleset =
    R"({"id":11,"name":"protect-main","target":"branch","enforcement":"active",
  "bypass_actors":[{"actor_id":5,"actor_type":"RepositoryRole","bypass_mode":"always"},
                   {"actor_id":9,"actor_type":"Team","bypass_mode":"pull_request"}],
  "conditions":{"ref_name":{"include":["~DEFAULT_BRANCH"],"exclude":[]}},
  "rules":[{"type":"deletion"},{"type":"pull_request","parameters":{"required_approving_review_count":2.0,
  "dismiss_stale_reviews_on_push":true,"require_code_owner_review":false,"require_last_push_approval":false,
  "required_review_thread_resolution":false,"allowed_merge_methods":["squash","merge"]}}]})";
constexpr const char* kProtection = R"({"required_status_checks":{"strict":true,"contexts":["ci"],
  "checks":[{"context":"ci","app_id":null},{"context":"lint","app_id":15368}]},
  "enforce_admins":{"enabled":false},
  "required_pull_request_reviews":{"dismiss_stale_reviews":true,"require_code_owner_reviews":true,
  "required_approving_review_count":0,"require_last_push_approval":false,
  "bypass_pull_request_allowances":{"users":[{"login":"octocat","id":1}],
  "teams":[{"name":"Justice League","slug":"justice-league","privacy":"closed"}],"apps":[{"name":"Octo App","slug":"octoapp"}]}},
  "allow_force_pushes":{"enabled":false}})";

// A repository the token may read entirely.
void Healthy(fakeoidc::HttpServer& s) {
  s.Handle("/repos/o/r/branches", Json(200, kBranches));
  s.Handle("/repos/o/r/tags", Json(200, kTags));
  s.Handle("/repos/o/r/rulesets", Json(200, std::string("[") + kRuleset + "]"));
  s.Handle("/repos/o/r/rulesets/11", Json(200, kRuleset));
  s.Handle("/repos/o/r", Json(200, R"({"default_branch":"main","security_and_analysis":{
    "secret_scanning":{"status":"enabled"},"dependabot_security_updates":{"status":"enabled"}}})"));
  s.Handle("/orgs/o/teams",
           Json(200, R"([{"id":9,"name":"Core","slug":"core","privacy":"secret"}])"));
  s.Handle("/repos/o/r/branches/main/protection", Json(200, kProtection));
  s.Handle("/repos/o/r/branches/dev/protection",
           Json(404, R"({"message":"Branch not protected"})"));
  s.Handle("/repos/o/r/collaborators", Json(200, R"([{"login":"alice","id":2,"type":"User",
    "permissions":{"admin":false,"push":true,"pull":true},"role_name":"releaser"}])"));
  s.Handle(
      "/repos/o/r/teams",
      Json(200,
           R"([{"id":9,"name":"Core","slug":"core","permission":"push","privacy":"secret"}])"));
  s.Handle("/orgs/o/teams/core/members", Json(200, R"([{"login":"bob","id":3}])"));
  s.Handle("/orgs/o/custom-repository-roles", Json(200, R"({"total_count":1,"custom_roles":[
    {"id":1,"name":"releaser","base_role":"write","permissions":["a","b"]}]})"));
  s.Handle("/repos/o/r/immutable-releases",
           Json(200, R"({"enabled":true,"enforced_by_owner":false})"));
}

FetchResult Fetch(fakeoidc::HttpServer& s, Patterns branches = std::nullopt,
                  bool contributors = false, std::string owner = "o", std::string repo = "r") {
  Fetcher f(NewStaticTokenSource("tok"), s.url(), false, base::Logger(), Waits().Fn());
  f.clock = testing::FixedClock();
  return f.FetchRepo(base::Context::Background(), owner, "", repo, branches, std::nullopt,
                     contributors);
}

std::vector<std::string> Codes(const FetchResult& r) {
  std::vector<std::string> out;
  if (!r.error) return out;
  if (const auto* p = r.error->As<fetcher::PartialDataError>())
    for (const auto& e : p->errors) out.push_back(e.code);
  return out;
}

const fetcher::Branch* FindBranch(const fetcher::Repo& r, const std::string& n) {
  for (const auto& b : r.branches)
    if (b.name == n) return &b;
  return nullptr;
}

std::string DocText(const fetcher::Repo& r) {
  fetcher::RunnerContextResponse doc;
  doc.meta.id = fetcher::DocumentID();
  doc.data.tool = "platform@";
  doc.data.provider = "github";
  doc.data.repos.push_back(r);
  return fetcher::EncodeDocument(doc);
}

TEST(GitHubFetch, HealthyRepository) {
  auto s = testing::Server();
  Healthy(*s);
  auto r = Fetch(*s);
  ASSERT_FALSE(r.error) << r.error->Message();
  ASSERT_TRUE(r.repo);
  const auto& repo = *r.repo;
  ASSERT_EQ(repo.branches.size(), 2u);
  const auto* main = FindBranch(repo, "main");
  ASSERT_NE(main, nullptr);
  // Ruleset rules first, then the classic protection.
  std::vector<std::string> names;
  for (const auto& rule : main->active_rules) names.push_back(rule.name);
  EXPECT_EQ(names, (std::vector<std::string>{"deletion", "pull_request", "required_status_checks",
                                             "enforce_admins", "required_pull_request_reviews",
                                             "allow_force_pushes"}));
  const auto& pr = main->active_rules[1];
  ASSERT_GE(pr.context.size(), 9u);
  EXPECT_EQ(pr.context[0].value, "protect-main");
  EXPECT_EQ(pr.context[1].value, "11");
  EXPECT_EQ(pr.context[6].name, "required_approving_review_count");
  EXPECT_EQ(pr.context[6].value, "2");
  EXPECT_EQ(pr.context.back().value, "squash,merge");
  ASSERT_EQ(pr.bypass_configuration.size(), 2u);
  EXPECT_EQ(pr.bypass_configuration[0].actor_name, "Repository Admin");
  EXPECT_EQ(pr.bypass_configuration[1].actor_name, "Core");
  EXPECT_EQ(pr.bypass_configuration[1].actor_metadata.at("team_privacy"), "secret");
  // The team list was read once for the two rules.
  EXPECT_EQ(testing::CountPath(*s, "/orgs/o/teams"), 1u);

  const auto& checks = main->active_rules[2];
  std::vector<std::string> ctx;
  for (const auto& c : checks.context) ctx.push_back(c.name + "=" + c.value);
  EXPECT_EQ(ctx, (std::vector<std::string>{"context=ci", "check_context=ci", "check_context=lint",
                                           "app_id=15368", "strict=true"}));
  EXPECT_EQ(main->active_rules[3].enabled, "false");
  const auto& reviews = main->active_rules[4];
  for (const auto& c : reviews.context) EXPECT_NE(c.name, "required_approving_review_count");
  ASSERT_EQ(reviews.bypass_configuration.size(), 3u);
  EXPECT_EQ(reviews.bypass_configuration[0].actor_login, "octocat");
  EXPECT_EQ(reviews.bypass_configuration[0].actor_name, "");
  EXPECT_EQ(reviews.bypass_configuration[2].actor_type, "Integration");
  EXPECT_TRUE(FindBranch(repo, "dev")->active_rules.empty());

  std::vector<std::string> settings;
  for (const auto& st : repo.settings) settings.push_back(st.name + "=" + st.value);
  EXPECT_EQ(settings, (std::vector<std::string>{
                          "repository_access=configured", "dependabot_security_updates=enabled",
                          "secret_scanning=enabled", "patch_management_configured=enabled",
                          "immutable_releases=enabled"}));
  const auto& access = repo.settings[0].context;
  ASSERT_EQ(access.size(), 2u);
  EXPECT_EQ(access[0].value, "write + a, b");
  EXPECT_EQ(access[1].name, "team:core");
  EXPECT_EQ(access[1].members, std::vector<std::string>{"bob"});
  EXPECT_EQ(repo.settings[3].context.size(), 2u);
  EXPECT_TRUE(repo.settings[4].context.empty());
  testing::ExpectValidDocument(DocText(repo));
}

TEST(GitHubFetch, PermissionEntriesInOrder) {
  auto s = testing::Server();
  Healthy(*s);
  const char* forbidden = R"({"message":"Resource not accessible by personal access token"})";
  s->Handle("/repos/o/r/rulesets", Json(403, forbidden));
  s->Handle("/repos/o/r/branches/main/protection", Json(403, forbidden));
  s->Handle("/repos/o/r/collaborators", Json(403, forbidden));
  s->Handle("/repos/o/r", Json(404, R"({"message":"Not Found"})"));
  s->Handle("/repos/o/r/immutable-releases", Json(404, "{}"));
  auto r = Fetch(*s);
  ASSERT_TRUE(r.repo);
  EXPECT_EQ(Codes(r),
            (std::vector<std::string>{"PERMISSION_RULESETS", "PERMISSION_BRANCH_PROTECTION",
                                      "PERMISSION_ACCESS"}));
  EXPECT_EQ(r.repo->branches.size(), 2u);
  EXPECT_EQ(r.repo->tags.size(), 2u);
  for (const auto& b : r.repo->branches) EXPECT_TRUE(b.active_rules.empty());
  EXPECT_TRUE(r.repo->settings.empty());
}

TEST(GitHubFetch, InvalidTokenEverywhere) {
  auto s = testing::Server();
  for (const char* p :
       {"/repos/o/r/branches", "/repos/o/r/tags", "/repos/o/r/rulesets", "/repos/o/r",
        "/repos/o/r/collaborators", "/repos/o/r/immutable-releases", "/repos/o/r/contributors"})
    s->Handle(p, Json(401, R"({"message":"Bad credentials"})"));
  auto r = Fetch(*s, std::nullopt, true);
  ASSERT_TRUE(r.repo);
  EXPECT_EQ(Codes(r), std::vector<std::string>{"AUTHENTICATION_FAILED"});
  EXPECT_TRUE(r.repo->branches.empty());
  EXPECT_TRUE(r.repo->users.empty());
  testing::ExpectValidDocument(DocText(*r.repo));
}

TEST(GitHubFetch, PlanWithoutRulesets) {
  auto s = testing::Server();
  Healthy(*s);
  s->Handle(
      "/repos/o/r/rulesets",
      Json(
          403,
          R"({"message":"Upgrade to GitHub Pro or make this repository public to enable this feature."})"));
  auto r = Fetch(*s);
  ASSERT_TRUE(r.repo);
  auto* p = r.error->As<fetcher::PartialDataError>();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->errors.size(), 1u);
  EXPECT_EQ(p->errors[0].code, "PLAN_UNAVAILABLE_RULESETS");
  EXPECT_EQ(p->errors[0].message,
            "Rulesets are not available on this repository's GitHub plan. Upgrade to GitHub Pro, "
            "Team or Enterprise, or make the repository public. GitHub answered: Upgrade to GitHub "
            "Pro or make this repository public to enable this feature.");
  // Classic protection is still read.
  EXPECT_EQ(FindBranch(*r.repo, "main")->active_rules.front().name, "required_status_checks");
}

TEST(GitHubFetch, BranchPatternsAndMissingNames) {
  auto s = testing::Server();
  Healthy(*s);
  s->Handle(
      "/repos/o/r/branches",
      Json(
          200,
          R"([{"name":"main"},{"name":"dev"},{"name":"release/1.0"},{"name":"release/1.0/hotfix"}])"));
  s->Handle("/repos/o/r/rulesets", Json(200, "[]"));
  auto r = Fetch(*s, std::vector<std::string>{"main", "release/*"});
  ASSERT_TRUE(r.repo);
  std::vector<std::string> names;
  for (const auto& b : r.repo->branches) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "release/1.0"}));
  // Only the kept branches have their protection read.
  EXPECT_EQ(testing::CountPath(*s, "/repos/o/r/branches/dev/protection"), 0u);

  auto empty = Fetch(*s, std::nullopt, false, "", "r");
  EXPECT_FALSE(empty.repo);
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(
      empty.error->Message(),
      "error while retrieving rulesets: missing required parameters: org, and repo are required");
}

TEST(GitHubFetch, ServerErrorEndsTheFetch) {
  auto s = testing::Server();
  Healthy(*s);
  s->Handle("/repos/o/r/tags", Json(500, "oops"));
  auto r = Fetch(*s);
  EXPECT_FALSE(r.repo);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "error while retrieving tags: API error (status 500): oops");
}

TEST(GitHubFetch, Contributors) {
  auto s = testing::Server();
  Healthy(*s);
  s->Handle("/repos/o/r/contributors", Json(200, R"([
    {"login":"dependabot[bot]","id":49699333,"type":"Bot","site_admin":false,"contributions":12},
    {"login":"root","id":1,"type":"User","site_admin":true,"contributions":3},
    {"login":"root-again","id":1,"type":"User","site_admin":false,"contributions":1}])"));
  s->Handle("/orgs/o/members", Json(200, R"([{"id":1,"login":"root"}])"));
  auto r = Fetch(*s, std::nullopt, true);
  ASSERT_TRUE(r.repo);
  ASSERT_EQ(r.repo->users.size(), 2u);
  const auto& bot = r.repo->users[0];
  EXPECT_EQ(bot.roles, std::vector<std::string>{"contributor"});
  EXPECT_EQ(bot.settings[0].context[2].value, "bot_verified");
  EXPECT_EQ(bot.settings[0].context[4].value, "true");
  const auto& admin = r.repo->users[1];
  EXPECT_EQ(admin.roles, (std::vector<std::string>{"contributor", "code_author", "admin"}));
  EXPECT_EQ(admin.settings[0].context[2].value, "admin_verified_no_2fa");
  EXPECT_EQ(admin.settings[0].context[4].name, "two_factor_enabled");
  EXPECT_EQ(admin.settings[0].context[4].value, "false");
  testing::ExpectValidDocument(DocText(*r.repo));

  auto none = Fetch(*s);
  EXPECT_TRUE(none.repo->users.empty());
  EXPECT_EQ(testing::CountPath(*s, "/repos/o/r/contributors"), 1u);
}

TEST(BranchProtection, FailureRecords) {
  auto s = testing::Server();
  std::vector<Branch> branches;
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h", "i"})
    branches.push_back({n, false});
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"})
    s->Handle(std::string("/repos/o/r/branches/") + n + "/protection",
              Json(403, R"({"message":"Forbidden"})"));
  s->Handle("/repos/o/r/branches/h/protection", Json(404, R"({"message":"Not Found"})"));
  s->Handle("/repos/o/r/branches/i/protection",
            Json(403, R"({"message":"Upgrade to GitHub Pro or make this repository public"})"));
  Client c("t", s->url(), false, base::Logger());
  c.sleep = Waits().Fn();
  auto sweep =
      RetrieveBranchProtection(base::Context::Background(), c, base::Logger(), "o", "r", branches);
  ASSERT_TRUE(sweep);
  fetcher::PermissionErrorCollector col;
  sweep->failures.Record(col);
  ASSERT_EQ(col.Errors().size(), 2u);
  EXPECT_EQ(col.Errors()[0].code, "PERMISSION_BRANCH_PROTECTION");
  EXPECT_EQ(
      col.Errors()[0].message.rfind(
          "Insufficient permissions to access branch protection for 8 of 9 branches (a, b, c, "
          "d, e and 3 more). Token requires",
          0),
      0u);
  EXPECT_EQ(col.Errors()[1].code, "PLAN_UNAVAILABLE_BRANCH_PROTECTION");
  EXPECT_NE(col.Errors()[1].message.find(" for 1 of 9 branches (i). "), std::string::npos);

  BranchProtectionFailures f;
  f.total = 9;
  EXPECT_EQ(f.Describe({"a", "b", "c", "d", "e", "f", "g"}),
            "7 of 9 branches (a, b, c, d, e and 2 more)");
  f.total = 1;
  EXPECT_EQ(f.Describe({"main"}), "1 of 1 branch (main)");
}

TEST(BranchProtection, BadCredentialsAndLimits) {
  auto s = testing::Server();
  for (const char* n : {"a", "b", "c"})
    s->Handle(std::string("/repos/o/r/branches/") + n + "/protection",
              Json(401, R"({"message":"Bad credentials"})"));
  s->Handle("/repos/o/r/branches/d/protection",
            Json(403, R"({"message":"rate limited"})", {{"X-RateLimit-Remaining", "0"}}));
  Client c("t", s->url(), false, base::Logger());
  Waits w;
  c.sleep = w.Fn();
  c.clock = testing::FixedClock();
  auto sweep = RetrieveBranchProtection(base::Context::Background(), c, base::Logger(), "o", "r",
                                        {{"a", false}, {"b", false}, {"c", false}});
  ASSERT_TRUE(sweep);
  fetcher::PermissionErrorCollector col;
  sweep->failures.Record(col);
  ASSERT_EQ(col.Errors().size(), 1u);
  EXPECT_EQ(col.Errors()[0].message,
            "Authentication failed: Bad credentials, while reading branch protection for 3 of 3 "
            "branches (a, b, c). Please verify your token is valid and not expired");

  auto limited = RetrieveBranchProtection(base::Context::Background(), c, base::Logger(), "o", "r",
                                          {{"d", false}});
  fetcher::PermissionErrorCollector col2;
  limited->failures.Record(col2);
  ASSERT_EQ(col2.Errors().size(), 1u);
  EXPECT_EQ(col2.Errors()[0].code, "FETCH_FAILED_BRANCH_PROTECTION");
}

TEST(Rulesets, Selection) {
  fetcher::Repo repo;
  for (const char* n : {"main", "dev", "feature/a/b"}) repo.branches.push_back({n, {}, {}, {}});
  repo.tags.push_back({"v1", {}});
  struct Case {
    std::vector<std::string> include, exclude;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"refs/heads/main"}, {}, {"main"}},
      {{"refs/heads/*"}, {}, {"main", "dev"}},
      {{"refs/heads/feature/*"}, {}, {}},
      {{"refs/heads/feature/**"}, {}, {"feature/a/b"}},
      {{}, {"refs/heads/dev"}, {"main", "feature/a/b"}},
      {{"~DEFAULT_BRANCH"}, {}, {"trunk"}},
      {{"~ALL", "~DEFAULT_BRANCH"}, {"refs/heads/feature/**"}, {"main", "dev", "trunk"}},
      {{"refs/heads/release"}, {}, {"refs/heads/release"}},
      {{"refs/heads/rel-*"}, {}, {}},
      {{"**/b"}, {}, {"feature/a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.include));
    EXPECT_EQ(ExtractBranchesFromConditions(RefNameFilter{c.include, c.exclude}, repo, "trunk"),
              c.want);
  }
  EXPECT_TRUE(ExtractBranchesFromConditions(std::nullopt, repo, "main").empty());
  fetcher::Repo bare;
  EXPECT_EQ(ExtractBranchesFromConditions(RefNameFilter{{"~ALL"}, {}}, bare, ""),
            std::vector<std::string>{"main"});
  EXPECT_EQ(ExtractTagsFromConditions(RefNameFilter{{"refs/tags/stable"}, {}}, repo),
            std::vector<std::string>{"stable"});
  EXPECT_TRUE(ExtractTagsFromConditions(RefNameFilter{{"~ALL"}, {}}, bare).empty());
  EXPECT_TRUE(MatchBranchAgainstPattern("release/**", "release/a/b"));
  EXPECT_FALSE(MatchBranchAgainstPattern("release/**", "release"));
}

TEST(Rulesets, DecodingAndRuleTexts) {
  auto rs = DecodeRuleset(
      nlohmann::json::parse(R"({"id":3,"name":"n","target":"branch","enforcement":"disabled",
    "bypass_actors":[{"actor_id":null,"actor_type":"DeployKey","bypass_mode":"always"},
                     {"actor_id":42,"actor_type":"User"},{"actor_id":1,"actor_type":"RepositoryRole"},
                     {"actor_id":7,"actor_type":"OrganizationAdmin"}],
    "conditions":{"ref_name":{"include":["~ALL",5],"exclude":null}},
    "rules":[{"parameters":{}},{"type":7},"junk",
      {"type":"merge_queue","parameters":{"max_entries_to_build":100,"big":1000000,"small":0.00001,
       "flag":true,"none":null,"empty":"","workflows":[{"path":".github/x.yml","ref":null}]}},
      {"type":"pull_request","parameters":{"required_approving_review_count":"2","allowed_merge_methods":["squash",3]}},
      {"type":"required_status_checks","parameters":{"required_status_checks":[{"context":"ci"},"x",{"context":"b","integration_id":9}]}},
      {"type":"code_scanning","parameters":{"code_scanning_tools":[{"tool":"CodeQL","alerts_threshold":"errors","security_alerts_threshold":"high"}]}},
      {"type":"update"}]})"));
  ASSERT_TRUE(rs) << rs.error().Message();
  EXPECT_EQ(rs->rules.size(), 5u);
  EXPECT_EQ(rs->conditions->include, std::vector<std::string>{"~ALL"});

  auto srv = testing::Server();
  Client c("t", srv->url(), false, base::Logger());
  ActorCache cache;
  auto rules = MapRulesetRulesToFetcherRules(base::Context::Background(), c, cache, "o", "", *rs);
  ASSERT_EQ(rules.size(), 5u);
  auto entries = [](const fetcher::Rule& r) {
    std::vector<std::string> out;
    for (size_t i = 3; i < r.context.size(); ++i)
      out.push_back(r.context[i].name + "=" + r.context[i].value);
    return out;
  };
  EXPECT_EQ(rules[0].name, "merge_queue");
  EXPECT_EQ(rules[0].context[2].value, "disabled");
  EXPECT_EQ(
      entries(rules[0]),
      (std::vector<std::string>{"big=1e+06", "flag=true", "max_entries_to_build=100", "none=<nil>",
                                "small=1e-05", "workflows=[map[path:.github/x.yml ref:<nil>]]"}));
  auto pr = entries(rules[1]);
  EXPECT_EQ(pr[3], "required_approving_review_count=0");
  EXPECT_EQ(pr.back(), "allowed_merge_methods=squash");
  EXPECT_EQ(entries(rules[2]),
            (std::vector<std::string>{"strict_required_status_checks_policy=false",
                                      "status_check_context=ci", "status_check_context=b",
                                      "integration_id=9"}));
  EXPECT_EQ(entries(rules[3]),
            (std::vector<std::string>{"code_scanning_tool=CodeQL", "alerts_threshold=errors",
                                      "security_alerts_threshold=high"}));
  EXPECT_TRUE(entries(rules[4]).empty());
  for (const auto& r : rules) {
    EXPECT_EQ(r.enabled, "true");
    ASSERT_EQ(r.bypass_configuration.size(), 4u);
    EXPECT_EQ(r.bypass_configuration[0].actor_name, "DeployKey");
    EXPECT_EQ(r.bypass_configuration[1].actor_name, "User #42");
    EXPECT_EQ(r.bypass_configuration[2].actor_name, "");
    EXPECT_EQ(r.bypass_configuration[3].actor_name, "Organization Admin");
  }
  EXPECT_TRUE(srv->requests().empty());

  EXPECT_FALSE(DecodeRuleset(nlohmann::json::parse(R"({"rules":{}})")));
  EXPECT_FALSE(DecodeRuleset(nlohmann::json::parse(R"({"conditions":[]})")));
  EXPECT_FALSE(DecodeRuleset(nlohmann::json::parse(R"([1])")));
  auto push =
      DecodeRuleset(nlohmann::json::parse(R"({"target":"push","rules":[{"type":"creation"}]})"));
  fetcher::Repo repo;
  MapRepositoryRulesetToRepo(base::Context::Background(), c, cache, "o", "", repo, {*push}, "main");
  EXPECT_TRUE(repo.branches.empty());
}

TEST(BypassActors, LookupsAndFallbacks) {
  auto s = testing::Server();
  s->Handle("/orgs/o/teams",
            Json(200, R"([{"id":1,"name":"One","slug":"one","privacy":"closed"}])"));
  s->Handle("/app/installations/3",
            Json(200, R"({"id":3,"name":"Bot","slug":"bot","target_type":"Organization"})"));
  s->Handle("/enterprises/o/enterprise-roles/4",
            Json(200, R"({"id":4,"name":"Auditor","description":null,"permissions":["a","b"]})"));
  Client c("t", s->url(), false, base::Logger());
  ActorCache cache;
  auto enrich = [&](const char* type, std::optional<int64_t> id, const std::string& ent = "") {
    fetcher::BypassConfiguration b;
    b.actor_id = id.value_or(0);
    b.actor_type = type;
    EnrichBypassActor(base::Context::Background(), c, cache, "o", ent, {id, type, "always"}, b);
    return b;
  };
  auto team7 = enrich("Team", 7);
  EXPECT_EQ(team7.actor_name, "Team #7");
  EXPECT_EQ(team7.actor_metadata["fetch_failed"], "true");
  EXPECT_EQ(team7.actor_metadata["error"], "team with ID 7 not found in org o");
  EXPECT_EQ(enrich("Team", 1).actor_login, "one");
  EXPECT_EQ(enrich("BusinessTeam", 1).actor_metadata["team_type"], "enterprise");
  EXPECT_EQ(testing::CountPath(*s, "/orgs/o/teams"), 1u);
  EXPECT_EQ(enrich("BusinessTeam", 8).actor_metadata["note"],
            "Enterprise team not found in organization teams. Set GITHUB_ENTERPRISE environment "
            "variable to fetch from enterprise API.");
  EXPECT_EQ(enrich("Integration", 3).actor_metadata["integration_type"], "Organization");
  enrich("Integration", 3);
  EXPECT_EQ(testing::CountPath(*s, "/app/installations/3"), 1u);
  EXPECT_EQ(enrich("Integration", 6).actor_name, "Integration #6");
  enrich("Integration", 6);
  EXPECT_EQ(testing::CountPath(*s, "/app/installations/6"), 2u);
  auto role = enrich("EnterpriseRole", 4);
  EXPECT_EQ(role.actor_name, "Auditor");
  EXPECT_EQ(role.actor_metadata["permissions"], "a,b");
  EXPECT_EQ(role.actor_metadata.count("description"), 0u);
  EXPECT_EQ(enrich("RepositoryRole", 5).actor_name, "Repository Admin");
  EXPECT_EQ(enrich("Team", std::nullopt).actor_name, "");

  // A failing team list is asked for again on every look-up.
  auto s2 = testing::Server();
  s2->Handle("/orgs/o/teams", Json(403, "{}"));
  Client c2("t", s2->url(), false, base::Logger());
  ActorCache cache2;
  for (int i = 0; i < 3; ++i) {
    fetcher::BypassConfiguration b;
    EnrichBypassActor(base::Context::Background(), c2, cache2, "o", "", {1, "Team", "always"}, b);
    EXPECT_EQ(b.actor_name, "Team #1");
  }
  EXPECT_EQ(testing::CountPath(*s2, "/orgs/o/teams"), 3u);
}

TEST(RepositoryAccess, Roles) {
  std::vector<CustomRepositoryRole> roles = {{"releaser", "maintain", {"a", "b"}},
                                             {"plain", "maintain", {}}};
  auto collab = [](std::string role, CollaboratorPerms p = {}) {
    Collaborator c;
    c.role_name = std::move(role);
    c.permissions = p;
    return c;
  };
  EXPECT_EQ(GetEffectiveRole(roles, collab("write")), "write");
  EXPECT_EQ(GetEffectiveRole(roles, collab("", {.push = true})), "write");
  EXPECT_EQ(GetEffectiveRole(roles, collab("")), "none");
  EXPECT_EQ(GetEffectiveRole(roles, collab("releaser")), "maintain + a, b");
  EXPECT_EQ(GetEffectiveRole(roles, collab("plain")), "maintain");
  EXPECT_EQ(GetEffectiveRole(roles, collab("mystery")), "mystery");

  auto s = testing::Server();
  s->Handle("/repos/o/r/collaborators", Json(200, "[]"));
  s->Handle(
      "/repos/o/r/teams",
      Json(200, R"([{"slug":"ent:platform","permission":""},{"slug":"x","permission":"pull"}])"));
  s->Handle("/enterprises/acme/teams/platform/members", Json(200, R"([{"login":"eve"}])"));
  s->Handle("/orgs/o/teams/x/members", Json(500, ""));
  Client c("t", s->url(), false, base::Logger());
  c.sleep = Waits().Fn();
  for (std::string ent : {"", "acme"}) {
    auto a =
        RetrieveRepositoryAccess(base::Context::Background(), c, base::Logger(), "o", ent, "r");
    ASSERT_TRUE(a);
    fetcher::Repo repo;
    MapRepositoryAccessToRepoSettings(repo, *a);
    ASSERT_EQ(repo.settings.size(), 1u);
    const auto& ctx = repo.settings[0].context;
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(ctx[0].value, "unknown");
    EXPECT_EQ(ctx[0].members,
              ent.empty() ? std::vector<std::string>{} : std::vector<std::string>{"eve"});
    EXPECT_EQ(ctx[1].value, "pull");
  }
  s->Handle("/repos/o/r/teams", Json(200, "[]"));
  auto a = RetrieveRepositoryAccess(base::Context::Background(), c, base::Logger(), "o", "", "r");
  fetcher::Repo repo;
  MapRepositoryAccessToRepoSettings(repo, *a);
  EXPECT_EQ(repo.settings[0].value, "configured");
  EXPECT_TRUE(repo.settings[0].context.empty());
}

}  // namespace
}  // namespace qb::runnerctx::github

namespace qb::runnerctx::github {
namespace {

TEST(ActorCacheConcurrency, SharedCacheAsksOnce) {
  auto s = testing::Server();
  s->Handle("/app/installations/3", Json(200, R"({"id":3,"name":"Bot","slug":"bot"})"));
  s->Handle("/orgs/o/teams", Json(200, R"([{"id":1,"name":"One","slug":"one"}])"));
  ActorCache cache;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      Client c("t", s->url(), false, base::Logger());
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(cache.GetOrFetchIntegration(base::Context::Background(), c, 3));
        EXPECT_TRUE(cache.GetOrFetchTeam(base::Context::Background(), c, "o", 1));
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(testing::CountPath(*s, "/app/installations/3"), 1u);
  EXPECT_EQ(testing::CountPath(*s, "/orgs/o/teams"), 1u);
}

}  // namespace
}  // namespace qb::runnerctx::github
