#include <gtest/gtest.h>

#include "runnerctx/gitlab/client.h"
#include "runnerctx/gitlab/fetcher.h"
#include "runnerctx/gitlab/mapping.h"
#include "runnerctx/test_support_test.h"

namespace qb::runnerctx::gitlab {
namespace {

using fakeoidc::Response;
using testing::Json;
using testing::kNow;
using testing::Sequence;
using testing::Waits;

struct Env {
  std::unique_ptr<fakeoidc::HttpServer> srv = testing::Server();
  Waits waits;
  std::unique_ptr<Client> client;
  Env() {
    client = std::move(*NewClient("glpat-secret", srv->url(), false, base::Logger()));
    client->sleep = waits.Fn();
    client->clock = testing::FixedClock();
  }
};

std::string Reset(int64_t ahead) { return std::to_string(kNow + ahead); }

TEST(GitLabClient, NotFoundMessagesAndErrors) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {404, R"({"message":"404 Not Found"})", "API error (status 404): 404 Not Found"},
      {404, R"({"error":"404 Project Not Found"})",
       "API error (status 404): 404 Project Not Found"},
      {404, R"({"message":{"a":1},"error":"e"})", "API error (status 404): e"},
      {404, "not json", "API error (status 404)"},
      {404, "", "API error (status 404)"},
      {403, R"({"message":"403 Forbidden"})", "API error (status 403): 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Env env;
    env.srv->Handle("/api/v4/projects/g/p", Json(c.status, c.body));
    auto r = env.client->GetProject(base::Context::Background(), "g/p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    auto reqs = env.srv->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("private-token"), "glpat-secret");
  }
  auto dead = std::move(*NewClient("t", "http://127.0.0.1:1", false, base::Logger()));
  auto r = dead->GetProject(base::Context::Background(), "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to get project: ", 0), 0u);
  EXPECT_EQ(fetcher::AsAPIError(r.error()), nullptr);
}

// The token goes over plain http to this machine only.
TEST(GitLabClient, NoTokenOverPlainHTTPToAnotherHost) {
  Env env;
  env.srv->Handle("/api/v4/projects/g/p", Json(200, R"({"id":1})"));
  std::string port = env.srv->url().substr(env.srv->url().rfind(':'));
  std::string remote = "http://[::ffff:127.0.0.1]" + port;
  auto client = std::move(*NewClient("glpat-planted", remote, false, base::Logger()));
  auto r = client->GetProject(base::Context::Background(), "g/p");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("refusing to send credentials over plain http to " + remote),
            std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(env.srv->requests().empty());
  EXPECT_TRUE(env.client->GetProject(base::Context::Background(), "g/p"));
}

TEST(GitLabClient, Pacing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<long long> waits_ms;
  };
  const Case cases[] = {
      {{{"RateLimit-Remaining", "50"}, {"RateLimit-Reset", Reset(20)}}, {400}},
      {{{"RateLimit-Remaining", "1"}, {"RateLimit-Reset", Reset(60)}}, {10000}},
      {{{"RateLimit-Remaining", "150"}, {"RateLimit-Reset", Reset(60)}}, {100}},
      {{}, {100}},
      {{{"RateLimit-Remaining", "0"}, {"RateLimit-Reset", Reset(5)}}, {6000, 100}},
  };
  for (const auto& c : cases) {
    Env env;
    env.srv->Handle("/api/v4/projects/7/repository/tags", [&](const fakeoidc::Request& r) {
      if (r.raw_query.find("page=2") != std::string::npos)
        return Response{.body = R"([{"name":"b"}])"};
      auto h = c.headers;
      h.emplace_back("X-Next-Page", "2");
      return Response{.body = R"([{"name":"a"}])", .headers = h};
    });
    auto tags = env.client->GetTags(base::Context::Background(), 7);
    ASSERT_TRUE(tags) << tags.error().Message();
    EXPECT_EQ(tags->size(), 2u);
    EXPECT_EQ(env.waits.Millis(), c.waits_ms);
    EXPECT_EQ(env.srv->requests()[0].raw_query, "page=1&per_page=100");
  }
  Env one;
  one.srv->Handle("/api/v4/projects/7/repository/tags", Json(200, "[]"));
  ASSERT_TRUE(one.client->GetTags(base::Context::Background(), 7));
  EXPECT_EQ(one.srv->requests().size(), 1u);
  EXPECT_TRUE(one.waits.list->empty());
}

TEST(GitLabClient, RateLimitRetries) {
  {
    Env env;
    env.srv->Handle("/api/v4/projects/7/repository/branches", Json(429, "{}"));
    auto r = env.client->GetBranches(base::Context::Background(), 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(fetcher::AsAPIError(r.error())->type, fetcher::ErrorType::kRateLimit);
    EXPECT_EQ(env.srv->requests().size(), 4u);
    EXPECT_EQ(env.waits.Millis(), (std::vector<long long>{1000, 2000, 4000}));
  }
  {
    Env env;
    env.srv->Handle("/api/v4/projects/7/repository/branches",
                    Sequence({Response{.status = 429, .headers = {{"Retry-After", "7"}}},
                              Response{.status = 429, .headers = {{"Retry-After", "0"}}},
                              Response{.status = 200, .body = "[]"}}));
    ASSERT_TRUE(env.client->GetBranches(base::Context::Background(), 7));
    EXPECT_EQ(env.waits.Millis(), (std::vector<long long>{7000, 1000}));
  }
  {
    Env env;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    env.client->sleep = [ctx](const base::Context& c, std::chrono::nanoseconds) -> base::Status {
      ctx.Cancel();
      return base::Fail(*c.Err());
    };
    env.srv->Handle("/api/v4/projects/7/repository/branches", Json(429, "{}"));
    auto r = env.client->GetBranches(ctx, 7);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos);
  }
}

TEST(GitLabClient, PartialPagesTierAndFiles) {
  Env env;
  auto pages = [](const char* path_items) {
    return [=](const fakeoidc::Request& r) {
      if (r.raw_query.find("page=3") != std::string::npos)
        return Response{.status = 500, .body = "{}"};
      std::string next = r.raw_query.find("page=2") != std::string::npos ? "3" : "2";
      return Response{.body = path_items, .headers = {{"X-Next-Page", next}}};
    };
  };
  env.srv->Handle("/api/v4/projects/7/approval_rules", pages(R"([{"id":1,"name":"r"}])"));
  env.srv->Handle("/api/v4/projects/7/repository/branches", pages(R"([{"name":"b"}])"));
  auto [rules, err] = env.client->GetProjectApprovalRules(base::Context::Background(), 7);
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_TRUE(err);
  EXPECT_FALSE(env.client->GetBranches(base::Context::Background(), 7));

  env.srv->Handle("/api/v4/projects/7", Json(200, R"({"id":7,"approvals_before_merge":null})"));
  EXPECT_EQ(*env.client->GetProjectTier(base::Context::Background(), 7), ProjectTier::kPremium);
  env.srv->Handle("/api/v4/projects/7", Json(200, R"({"id":7})"));
  EXPECT_EQ(*env.client->GetProjectTier(base::Context::Background(), 7), ProjectTier::kFree);

  env.srv->Handle("/api/v4/projects/7/repository/files/renovate.json",
                  Json(404, R"({"message":"404 File Not Found"})"));
  env.srv->Handle("/api/v4/projects/7/repository/files/.renovaterc",
                  Json(403, R"({"message":"403 Forbidden"})"));
  EXPECT_EQ(*env.client->FileExists(base::Context::Background(), 7, "renovate.json", "main"),
            false);
  auto forbidden = env.client->FileExists(base::Context::Background(), 7, ".renovaterc", "main");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(fetcher::AsAPIError(forbidden.error())->type, fetcher::ErrorType::kPermission);

  env.srv->Handle("/api/v4/projects/7/push_rule", Json(200, "null"));
  auto pr = env.client->GetPushRules(base::Context::Background(), 7);
  ASSERT_TRUE(pr);
  EXPECT_FALSE(pr->reject_unsigned_commits);
}

// A project read in full, on the given tier.
void Project(fakeoidc::HttpServer& s, bool premium) {
  s.Handle(
      "/api/v4/projects/group/proj",
      Json(200, R"({"id":42,"path_with_namespace":"group/proj","namespace":{"full_path":"group"},
                "default_branch":"main","merge_method":"ff","only_allow_merge_if_all_discussions_are_resolved":true})"));
  s.Handle("/api/v4/projects/42",
           Json(200, premium ? R"({"id":42,"approvals_before_merge":0})" : R"({"id":42})"));
  s.Handle(
      "/api/v4/projects/42/repository/branches",
      Json(200, R"([{"name":"main","protected":true},{"name":"release/1.0/fix"},{"name":"dev"}])"));
  s.Handle("/api/v4/projects/42/protected_branches", Json(200, R"([
    {"id":1,"name":"main","allow_force_push":false,"push_access_levels":[{"id":10,"access_level":40,"access_level_description":"Maintainers"}],
     "unprotect_access_levels":[{"id":12,"access_level":40,"access_level_description":"Maintainers","user_id":5,"group_id":6}]},
    {"id":2,"name":"ma*","allow_force_push":true,"push_access_levels":[{"id":11,"access_level":30,"access_level_description":"Developers"},
     {"id":13,"access_level":40,"access_level_description":"Maintainers"}]}])"));
  s.Handle(
      "/api/v4/projects/42/protected_tags",
      Json(
          200,
          R"([{"name":"v*","create_access_levels":[{"access_level":40,"access_level_description":"Maintainers"}]}])"));
  s.Handle("/api/v4/projects/42/repository/tags", Json(200, R"([{"name":"v1"},{"name":"x"}])"));
  s.Handle("/api/v4/projects/42/approvals", Json(200, R"({"reset_approvals_on_push":true})"));
  s.Handle("/api/v4/projects/42/approval_rules", Json(200, R"([
    {"id":1,"name":"all","rule_type":"regular","approvals_required":2,"applies_to_all_protected_branches":true,
     "users":[{"id":3,"name":"Ann","username":"ann"}],"groups":[{"id":4,"name":"G"}]},
    {"id":2,"name":"rel","rule_type":"regular","approvals_required":0,"protected_branches":[{"id":9,"name":"release/*"}]}])"));
  s.Handle(
      "/api/v4/projects/42/push_rule",
      Json(200,
           R"({"id":1,"deny_delete_tag":true,"max_file_size":0,"commit_message_regex":"^JIRA"})"));
  s.Handle("/api/v4/projects/42/repository/files/.renovaterc", Json(200, "{}"));
}

fetcher::FetchResult Fetch(fakeoidc::HttpServer& s, bool contributors = false,
                           Patterns branches = std::nullopt) {
  auto f = std::move(*NewFetcher("t", s.url(), false, base::Logger()));
  f->SetWaits(Waits().Fn(), testing::FixedClock());
  return f->FetchRepo(base::Context::Background(), "ns", "group/proj", contributors, branches,
                      std::nullopt);
}

std::vector<std::string> Codes(const fetcher::FetchResult& r) {
  std::vector<std::string> out;
  if (!r.error) return out;
  if (const auto* p = r.error->As<fetcher::PartialDataError>())
    for (const auto& e : p->errors) out.push_back(e.code);
  return out;
}

std::vector<std::string> RuleNames(const fetcher::Branch& b) {
  std::vector<std::string> out;
  for (const auto& r : b.active_rules) out.push_back(r.name + ":" + r.enabled);
  return out;
}

TEST(GitLabFetch, PremiumProject) {
  auto s = testing::Server();
  Project(*s, true);
  auto r = Fetch(*s);
  ASSERT_FALSE(r.error) << r.error->Message();
  const auto& repo = *r.repo;
  EXPECT_EQ(repo.owner, "group");
  EXPECT_EQ(repo.repository, "group/proj");
  ASSERT_EQ(repo.branches.size(), 3u);
  EXPECT_EQ(
      RuleNames(repo.branches[0]),
      (std::vector<std::string>{
          "allow_force_push:true", "code_owner_approval_required:false", "push_access_levels:true",
          "unprotect_access_levels:true", "reset_approvals_on_push:true", "approvals_required:true",
          "only_allow_merge_if_all_discussions_are_resolved:true", "merge_method:true",
          "reject_unsigned_commits:false", "deny_delete_tag:true", "member_check:false",
          "prevent_secrets:false", "commit_committer_check:false",
          "commit_committer_name_check:false", "commit_message_regex:true"}));
  // Level 40 from both patterns appears once, first.
  std::vector<std::string> push;
  for (const auto& c : repo.branches[0].active_rules[2].context)
    push.push_back(c.name + "=" + c.value);
  EXPECT_EQ(push,
            (std::vector<std::string>{"access_level=40", "access_level_description=Maintainers",
                                      "access_level=30", "access_level_description=Developers"}));
  std::vector<std::string> unprotect;
  for (const auto& c : repo.branches[0].active_rules[3].context) unprotect.push_back(c.name);
  EXPECT_EQ(unprotect, (std::vector<std::string>{"access_level", "access_level_description"}));
  // release/1.0/fix: no protection; only the release/* approval rule applies.
  EXPECT_EQ(RuleNames(repo.branches[1])[0], "reset_approvals_on_push:true");
  EXPECT_EQ(repo.branches[1].active_rules[1].context[0].value, "rel");
  EXPECT_EQ(repo.branches[2].active_rules[1].name,
            "only_allow_merge_if_all_discussions_are_resolved");
  ASSERT_EQ(repo.tags.size(), 2u);
  EXPECT_EQ(repo.tags[0].active_rules.size(), 2u);
  EXPECT_EQ(repo.tags[0].active_rules[1].name, "access_levels");
  EXPECT_EQ(repo.tags[1].active_rules.size(), 1u);
  ASSERT_EQ(repo.settings.size(), 1u);
  EXPECT_EQ(repo.settings[0].value, "enabled");
  EXPECT_EQ(repo.settings[0].context[1].value, ".renovaterc");
  EXPECT_EQ(testing::CountPath(*s, "/api/v4/projects/42/repository/files/renovate.json5"), 1u);
  EXPECT_EQ(testing::CountPath(*s, "/api/v4/projects/42/repository/files/.renovaterc.json"), 0u);
  fetcher::RunnerContextResponse doc;
  doc.meta.id = fetcher::DocumentID();
  doc.data.provider = "gitlab";
  doc.data.repos.push_back(repo);
  testing::ExpectValidDocument(fetcher::EncodeDocument(doc));
}

TEST(GitLabFetch, FreePlanNotes) {
  auto s = testing::Server();
  Project(*s, false);
  auto r = Fetch(*s);
  ASSERT_TRUE(r.repo);
  EXPECT_EQ(Codes(r), (std::vector<std::string>{
                          "PLAN_UNAVAILABLE_APPROVALS", "PLAN_UNAVAILABLE_CODE_OWNER_APPROVAL",
                          "PLAN_UNAVAILABLE_UNPROTECT_ACCESS", "PLAN_UNAVAILABLE_PUSH_RULES"}));
  for (const auto& e : r.error->As<fetcher::PartialDataError>()->errors)
    EXPECT_EQ(e.original_message, "GET /projects/42 has no approvals_before_merge");
  EXPECT_EQ(testing::CountPath(*s, "/api/v4/projects/42/approvals"), 0u);
  EXPECT_EQ(testing::CountPath(*s, "/api/v4/projects/42/push_rule"), 0u);
}

TEST(GitLabFetch, ApprovalAndPushRuleClassification) {
  struct Case {
    std::string name;
    std::function<void(fakeoidc::HttpServer&)> script;
    std::vector<std::string> codes;
    std::string first_message;
  };
  const Case cases[] = {
      {"unknown tier, routes missing",
       [](fakeoidc::HttpServer& s) {
         s.Handle("/api/v4/projects/42", Json(500, "{}"));
         s.Handle("/api/v4/projects/42/approvals", Json(404, R"({"message":"404 Not Found"})"));
       },
       {"PLAN_UNAVAILABLE_APPROVALS", "PLAN_UNAVAILABLE_CODE_OWNER_APPROVAL",
        "PLAN_UNAVAILABLE_UNPROTECT_ACCESS", "PLAN_UNAVAILABLE_PUSH_RULES"},
       "Merge request approval settings are not available on this GitLab project: they need GitLab "
       "Premium or "
       "Ultimate. GitLab Free and GitLab CE do not enforce approval rules or reset approvals on "
       "push. GitLab "
       "answered: 404 Not Found"},
      {"premium, routes missing",
       [](fakeoidc::HttpServer& s) {
         s.Handle("/api/v4/projects/42/approvals", Json(404, R"({"message":"404 Not Found"})"));
       },
       {"PLAN_UNAVAILABLE_APPROVALS"},
       ""},
      {"rules fail on page two",
       [](fakeoidc::HttpServer& s) {
         s.Handle("/api/v4/projects/42/approval_rules", [](const fakeoidc::Request& r) {
           if (r.raw_query.find("page=2") != std::string::npos)
             return Response{.status = 500, .body = "{}"};
           return Response{.body = R"([{"id":1,"name":"all"}])", .headers = {{"X-Next-Page", "2"}}};
         });
       },
       {"FETCH_FAILED_APPROVALS"},
       "Temporary error while reading approval rules from GitLab: API error (status 500). Running "
       "quillbeam "
       "gather-runner-context again may fix it"},
      {"push rules forbidden",
       [](fakeoidc::HttpServer& s) {
         s.Handle("/api/v4/projects/42/push_rule", Json(403, R"({"message":"403 Forbidden"})"));
       },
       {"PERMISSION_PUSH_RULES"},
       ""},
      {"push rules other not found",
       [](fakeoidc::HttpServer& s) {
         s.Handle("/api/v4/projects/42/push_rule",
                  Json(404, R"({"message":"404 Project Not Found"})"));
       },
       {"FETCH_FAILED_PUSH_RULES"},
       "GitLab answered \"404 Project Not Found\" while reading push rules. Running quillbeam "
       "gather-runner-context "
       "again may fix it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = testing::Server();
    Project(*s, true);
    c.script(*s);
    auto r = Fetch(*s);
    ASSERT_TRUE(r.repo) << (r.error ? r.error->Message() : "");
    EXPECT_EQ(Codes(r), c.codes);
    if (!c.first_message.empty()) {
      EXPECT_EQ(r.error->As<fetcher::PartialDataError>()->errors[0].message, c.first_message);
    }
    if (c.name == "rules fail on page two") {
      // The first page's rule still applies.
      EXPECT_EQ(r.repo->branches[0].active_rules[5].name, "approvals_required");
    }
    if (c.name == "premium, routes missing") {
      EXPECT_EQ(testing::CountPath(*s, "/api/v4/projects/42/push_rule"), 1u);
    }
  }
}

TEST(GitLabFetch, FatalAndAuthentication) {
  auto s = testing::Server();
  s->Handle("/api/v4/projects/group/proj", Json(404, R"({"message":"404 Project Not Found"})"));
  auto missing = Fetch(*s);
  EXPECT_FALSE(missing.repo);
  EXPECT_EQ(missing.error->Message(), "failed to retrieve project information");

  s->Handle("/api/v4/projects/group/proj", Json(401, R"({"message":"401 Unauthorized"})"));
  auto auth = Fetch(*s);
  ASSERT_TRUE(auth.repo);
  EXPECT_EQ(auth.repo->owner, "ns");
  EXPECT_EQ(auth.repo->repository, "group/proj");
  EXPECT_EQ(Codes(auth), std::vector<std::string>{"AUTHENTICATION_FAILED"});

  auto s2 = testing::Server();
  Project(*s2, true);
  s2->Handle("/api/v4/projects/42/repository/branches", Json(500, "{}"));
  auto failed = Fetch(*s2);
  EXPECT_FALSE(failed.repo);
  EXPECT_EQ(failed.error->Message().rfind("error while retrieving branches: ", 0), 0u);
}

TEST(GitLabFetch, MembersAndContributors) {
  auto s = testing::Server();
  Project(*s, true);
  s->Handle("/api/v4/projects/42/members",
            Json(200, R"([{"id":5,"username":"own","state":"active","access_level":50},
    {"id":6,"username":"blk","state":"blocked","access_level":30}])"));
  s->Handle("/api/v4/projects/42/repository/contributors",
            Json(200, R"([{"name":"A","email":"a@x","commits":3,"additions":10,"deletions":2},
    {"name":"A2","email":"a@x","commits":1}])"));
  auto r = Fetch(*s, true);
  ASSERT_TRUE(r.repo);
  ASSERT_EQ(r.repo->users.size(), 3u);
  EXPECT_EQ(r.repo->users[0].roles,
            (std::vector<std::string>{"member", "owner", "admin", "code_author"}));
  EXPECT_EQ(r.repo->users[0].settings[0].context[3].value, "owner_verified_2fa_unknown");
  EXPECT_EQ(r.repo->users[1].settings[0].context[3].value, "inactive");
  EXPECT_EQ(r.repo->users[2].id, "contrib_a@x");
  EXPECT_EQ(r.repo->users[2].settings[0].context[0].value, "3");

  auto without = Fetch(*s, false);
  EXPECT_TRUE(without.repo->users.empty());
  EXPECT_EQ(testing::CountPath(*s, "/api/v4/projects/42/members"), 1u);
}

TEST(GitLabPatterns, UserFiltersAndWildcards) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"refs/heads/main", "main", true},
      {"release/*", "release/1.0", true},
      {"release/*", "release/1.0/fix", false},
      {"feature/**", "feature/a/b", true},
      {"feature/**", "featurex", true},
      {"a/**/b/**", "a/x/b/y", false},
      {"**", "anything/at/all", true},
      {"v[0-9]", "v1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchBranchAgainstPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  EXPECT_TRUE(MatchBranchAgainstProtectedPattern("release/1.0/fix", "release/*"));
  EXPECT_TRUE(MatchBranchAgainstProtectedPattern("ac", "a*c"));
  EXPECT_FALSE(MatchBranchAgainstProtectedPattern("a", "a*a"));
  EXPECT_FALSE(MatchBranchAgainstProtectedPattern("x", ""));
  EXPECT_TRUE(MatchBranchAgainstProtectedPattern("a-b-c", "*-*-*"));
}

TEST(GitLabMapping, EmptyPushRulesAndMergeMethod) {
  ProtectionResponse p;
  p.branches = {{"dev"}};
  p.tags = {{"t"}};
  p.push_rules = PushRules{};
  fetcher::Repo repo;
  MapGitLabProtectionToRepo(repo, &p);
  EXPECT_EQ(repo.branches[0].active_rules.size(), 8u);
  EXPECT_EQ(repo.branches[0].active_rules[1].enabled, "false");
  EXPECT_TRUE(repo.branches[0].active_rules[1].context.empty());
  ASSERT_EQ(repo.tags[0].active_rules.size(), 1u);
  EXPECT_EQ(repo.tags[0].active_rules[0].enabled, "false");
  p.push_rules.reset();
  fetcher::Repo bare;
  MapGitLabProtectionToRepo(bare, &p);
  EXPECT_EQ(bare.branches[0].active_rules.size(), 2u);
  EXPECT_TRUE(bare.tags[0].active_rules.empty());
}

}  // namespace
}  // namespace qb::runnerctx::gitlab

namespace qb::runnerctx::gitlab {
namespace {

TEST(GitLabClient, PagingThatNeverEndsStopsAtTheBound) {
  Env env;
  env.srv->Handle("/api/v4/projects/7/repository/tags", [](const fakeoidc::Request& r) {
    int page = std::atoi(r.Params("page").empty() ? "1" : r.Params("page")[0].c_str());
    return Response{.body = R"([{"name":"a"}])",
                    .headers = {{"X-Next-Page", std::to_string(page + 1)}}};
  });
  auto tags = env.client->GetTags(base::Context::Background(), 7);
  ASSERT_FALSE(tags);
  EXPECT_NE(tags.error().Message().find(fmt::format("stopped after {} pages", kMaxPages)),
            std::string::npos)
      << tags.error().Message();
  EXPECT_EQ(testing::CountPath(*env.srv, "/api/v4/projects/7/repository/tags"),
            static_cast<size_t>(kMaxPages));
}

}  // namespace
}  // namespace qb::runnerctx::gitlab
