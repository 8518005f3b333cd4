#include "crafter/pr_context.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/files.h"
#include "jsonschema/instance.h"
#include "localserver/running.h"
#include "materials/prinfo/prinfo.h"

namespace qb::crafter {
namespace {

using Runner = workflowcontract::v1::CraftingSchema::Runner;
using Env = std::map<std::string, std::string>;

class PrRunner : public runners::Generic {
 public:
  PrRunner(runners::RunnerType id, Env env, std::vector<base::Error> errors = {})
      : id_(id), env_(std::move(env)), errors_(std::move(errors)) {}
  runners::RunnerType ID() const override { return id_; }
  runners::ResolvedEnvVars ResolveEnvVars() const override {
    if (!errors_.empty()) return {std::nullopt, errors_};
    return {env_, {}};
  }

 private:
  runners::RunnerType id_;
  Env env_;
  std::vector<base::Error> errors_;
};

// Process variables of the REST calls, restored when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v.empty())
        unsetenv(k);
      else
        setenv(k, v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class FakeAPI {
 public:
  FakeAPI() {
    running_.emplace(srv);
    port_ = running_->port();
  }
  ~FakeAPI() { running_->Stop(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server srv;

 private:
  int port_ = 0;
  std::optional<localserver::Running> running_;
};

class PRContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-pr");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
  }
  std::string Event(const std::string& json, const std::string& name = "event.json") {
    auto p = dir_->path() / name;
    std::ofstream(p) << json;
    return p.string();
  }
  Env GitHubEnv(const std::string& event_path, const std::string& event = "pull_request") {
    return {{"GITHUB_EVENT_NAME", event},     {"GITHUB_EVENT_PATH", event_path},
            {"GITHUB_REPOSITORY_OWNER", "o"}, {"GITHUB_REPOSITORY", "o/r"},
            {"GITHUB_HEAD_REF", "feature"},   {"GITHUB_BASE_REF", "main"}};
  }
  std::unique_ptr<base::TempDir> dir_;
};

const char* kEvent = R"({"pull_request": {"number": 7, "title": "T", "body": "B",
  "html_url": "https://gh.test/o/r/pull/7", "user": {"login": "dev", "type": "Organization"},
  "requested_reviewers": [{"login": "alice", "type": "User"}, {"login": "org", "type": "Organization"}]}})";

TEST_F(PRContextTest, GitHubReviewersMergedFromEventAndAPI) {
  FakeAPI api;
  std::vector<std::string> auth;
  api.srv.Get("/repos/o/r/pulls/7/requested_reviewers",
              [&](const httplib::Request& req, httplib::Response& res) {
                auth.push_back(req.get_header_value("Authorization"));
                res.set_content(R"({"users": [{"login": "alice"}, {"login": "bob", "type": ""}]})",
                                "application/json");
              });
  api.srv.Get("/repos/o/r/pulls/7/reviews", [&](const httplib::Request& req,
                                                httplib::Response& res) {
    if (req.get_param_value("page") == "2") {
      res.set_content(R"([{"user": {"login": "alice", "type": "User"}, "state": "APPROVED"}])",
                      "application/json");
      return;
    }
    res.set_header("Link", "<" + api.URL() + "/repos/o/r/pulls/7/reviews?page=2>; rel=\"next\"");
    res.set_content(R"([{"user": {"login": "alice", "type": "User"}, "state": "COMMENTED"},
                        {"user": {"login": "carol", "type": "Bot"}, "state": "CHANGES_REQUESTED"}])",
                    "application/json");
  });
  ScopedEnv env({{"GITHUB_API_BASE_URL", api.URL()}, {"GITHUB_TOKEN", "tok"}});
  PrRunner runner(Runner::GITHUB_ACTION, GitHubEnv(Event(kEvent), "pull_request_target"));
  auto pr = DetectPRContext(&runner);
  ASSERT_TRUE(pr) << pr.error().Message();
  ASSERT_TRUE(pr->in_change_request && pr->metadata);
  const PRMetadata& md = *pr->metadata;
  EXPECT_EQ(md.number, "7");
  EXPECT_EQ(md.source_branch, "feature");
  EXPECT_EQ(md.target_branch, "main");
  ASSERT_TRUE(md.author);
  EXPECT_EQ(md.author->type, "unknown") << "authors are User, Bot or unknown";
  struct Want {
    std::string login, type;
    bool requested;
    std::string status;
  };
  std::vector<Want> want = {{"alice", "User", true, "APPROVED"},
                            // The record's schema knows no other kinds.
                            {"org", "unknown", true, ""},
                            {"bob", "unknown", true, ""},
                            {"carol", "Bot", false, "CHANGES_REQUESTED"}};
  ASSERT_EQ(md.reviewers.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].login);
    EXPECT_EQ(md.reviewers[i].login, want[i].login);
    EXPECT_EQ(md.reviewers[i].type, want[i].type);
    EXPECT_EQ(md.reviewers[i].requested, want[i].requested);
    EXPECT_EQ(md.reviewers[i].review_status, want[i].status);
  }
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth[0], "Bearer tok");
}

TEST_F(PRContextTest, FailedReviewPageDropsAllReviews) {
  FakeAPI api;
  api.srv.Get("/repos/o/r/pulls/7/requested_reviewers",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  api.srv.Get(
      "/repos/o/r/pulls/7/reviews", [&](const httplib::Request& req, httplib::Response& res) {
        int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 1;
        if (page == 3) {
          res.status = 500;
          return;
        }
        res.set_header("Link", "<" + api.URL() + "/repos/o/r/pulls/7/reviews?page=" +
                                   std::to_string(page + 1) + ">; rel=\"next\"");
        res.set_content(R"([{"user": {"login": "zed", "type": "User"}, "state": "APPROVED"}])",
                        "application/json");
      });
  ScopedEnv env({{"GITHUB_API_BASE_URL", api.URL()}, {"GITHUB_TOKEN", "tok"}});
  PrRunner runner(Runner::GITHUB_ACTION, GitHubEnv(Event(kEvent)));
  auto pr = DetectPRContext(&runner);
  ASSERT_TRUE(pr) << pr.error().Message();
  std::vector<std::string> logins;
  for (const auto& r : pr->metadata->reviewers) logins.push_back(r.login);
  EXPECT_EQ(logins, (std::vector<std::string>{"alice", "org"})) << "the event's reviewers stay";
}

// Review pages carry the token, so a "next" link elsewhere is not followed,
// and a server whose links loop does not keep us forever.
TEST_F(PRContextTest, ReviewLinksStayOnTheAPIOriginAndNeverRepeat) {
  FakeAPI other;
  int other_calls = 0;
  other.srv.Get("/steal", [&](const httplib::Request&, httplib::Response& res) {
    ++other_calls;
    res.set_content("[]", "application/json");
  });
  struct Case {
    const char* name;
    std::function<std::string(const std::string& self)> next;
  } cases[] = {
      {"other origin", [&](const std::string&) { return other.URL() + "/steal"; }},
      {"loop", [](const std::string& self) { return self + "/repos/o/r/pulls/7/reviews?page=2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api;
    int pages = 0;
    api.srv.Get("/repos/o/r/pulls/7/requested_reviewers",
                [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    api.srv.Get("/repos/o/r/pulls/7/reviews", [&](const httplib::Request&, httplib::Response& res) {
      if (++pages > 5) return;  // the test's own bound; we should stop at 2
      res.set_header("Link", "<" + c.next(api.URL()) + ">; rel=\"next\"");
      res.set_content(R"([{"user": {"login": "zed", "type": "User"}, "state": "APPROVED"}])",
                      "application/json");
    });
    ScopedEnv env({{"GITHUB_API_BASE_URL", api.URL()}, {"GITHUB_TOKEN", "tok"}});
    PrRunner runner(Runner::GITHUB_ACTION, GitHubEnv(Event(kEvent)));
    auto pr = DetectPRContext(&runner);
    ASSERT_TRUE(pr) << pr.error().Message();
    EXPECT_LE(pages, 2);
    EXPECT_EQ(pr->metadata->reviewers.back().login, "zed");
  }
  EXPECT_EQ(other_calls, 0);
}

TEST_F(PRContextTest, RoadsAndFailures) {
  std::string event = Event(kEvent);
  ScopedEnv env({{"GITHUB_TOKEN", ""}, {"CI_JOB_TOKEN", ""}});
  struct Case {
    const char* name;
    runners::RunnerType id;
    Env vars;
    bool in_pr;
    std::string platform;
    std::string error;  // empty: success
  } cases[] = {
      {"github push", Runner::GITHUB_ACTION, GitHubEnv("/nonexistent", "push"), false, "", ""},
      {"github pr", Runner::GITHUB_ACTION, GitHubEnv(event), true, "github", ""},
      {"github no event path", Runner::GITHUB_ACTION, GitHubEnv(""), false, "",
       "GITHUB_EVENT_PATH not set"},
      {"github unreadable event", Runner::GITHUB_ACTION, GitHubEnv("/nonexistent"), false, "",
       "failed to read event file"},
      {"github bad event", Runner::GITHUB_ACTION, GitHubEnv(Event("[1, 2", "bad.json")), false, "",
       "failed to parse event JSON"},
      {"gitlab mr",
       Runner::GITLAB_PIPELINE,
       {{"CI_PIPELINE_SOURCE", "merge_request_event"}, {"CI_MERGE_REQUEST_IID", "12"}},
       true,
       "gitlab",
       ""},
      {"gitlab no iid",
       Runner::GITLAB_PIPELINE,
       {{"CI_PIPELINE_SOURCE", "merge_request_event"}},
       false,
       "",
       "CI_MERGE_REQUEST_IID not set"},
      {"gitlab push", Runner::GITLAB_PIPELINE, {{"CI_PIPELINE_SOURCE", "push"}}, false, "", ""},
      {"dagger gitlab",
       Runner::DAGGER_PIPELINE,
       {{"CI_PIPELINE_SOURCE", "merge_request_event"}, {"CI_MERGE_REQUEST_IID", "3"}},
       true,
       "gitlab",
       ""},
      {"dagger neither", Runner::DAGGER_PIPELINE, {}, false, "", ""},
      {"other runner", Runner::JENKINS_JOB, GitHubEnv(event), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrRunner runner(c.id, c.vars);
    auto pr = DetectPRContext(&runner);
    if (!c.error.empty()) {
      ASSERT_FALSE(pr);
      EXPECT_EQ(pr.error().Message().rfind(c.error, 0), 0u) << pr.error().Message();
      continue;
    }
    ASSERT_TRUE(pr) << pr.error().Message();
    EXPECT_EQ(pr->in_change_request, c.in_pr);
    EXPECT_EQ(pr->metadata.has_value(), c.in_pr);
    if (pr->metadata) {
      EXPECT_EQ(pr->metadata->platform, c.platform);
    }
  }

  PrRunner broken(Runner::GITHUB_ACTION, {},
                  {base::Error::New("A is required"), base::Error::New("B is required")});
  auto pr = DetectPRContext(&broken);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().Message(), "failed to resolve env vars: A is required\nB is required\n");
  EXPECT_FALSE(DetectPRContext(nullptr));
}

TEST_F(PRContextTest, GitLabDetailsOrFallbackAuthor) {
  FakeAPI api;
  std::vector<std::string> paths;
  bool refuse = false;
  api.srv.Get(R"(/api/v4/projects/(.+)/merge_requests/12)",
              [&](const httplib::Request& req, httplib::Response& res) {
                paths.push_back(req.target);
                if (refuse || req.get_header_value("JOB-TOKEN") != "job") {
                  res.status = 401;
                  return;
                }
                res.set_content(R"({"author": {"username": "mr-bot", "bot": true},
                  "reviewers": [{"username": "rev", "bot": false}]})",
                                "application/json");
              });
  ScopedEnv env({{"CI_JOB_TOKEN", "job"}});
  Env vars = {{"CI_PIPELINE_SOURCE", "merge_request_event"},
              {"CI_MERGE_REQUEST_IID", "12"},
              {"CI_SERVER_URL", api.URL()},
              {"CI_MERGE_REQUEST_PROJECT_URL", "https://gl.test/group/proj"},
              {"CI_PROJECT_PATH", "group/proj"},
              {"GITLAB_USER_LOGIN", "pusher"}};
  PrRunner runner(Runner::GITLAB_PIPELINE, vars);
  auto pr = DetectPRContext(&runner);
  ASSERT_TRUE(pr) << pr.error().Message();
  const PRMetadata& md = *pr->metadata;
  EXPECT_EQ(md.url, "https://gl.test/group/proj/-/merge_requests/12");
  ASSERT_TRUE(md.author);
  EXPECT_EQ(md.author->login, "mr-bot");
  EXPECT_EQ(md.author->type, "Bot");
  ASSERT_EQ(md.reviewers.size(), 1u);
  EXPECT_EQ(md.reviewers[0].type, "User");
  EXPECT_TRUE(md.reviewers[0].requested);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], "/api/v4/projects/group%2Fproj/merge_requests/12");

  refuse = true;
  pr = DetectPRContext(&runner);
  ASSERT_TRUE(pr) << pr.error().Message();
  ASSERT_TRUE(pr->metadata->author);
  EXPECT_EQ(pr->metadata->author->login, "pusher");
  EXPECT_EQ(pr->metadata->author->type, "unknown");
  EXPECT_TRUE(pr->metadata->reviewers.empty());
}

TEST(NextPageURL, Cases) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {R"(<https://a/p2>; rel="next", <https://a/p9>; rel="last")", "https://a/p2"},
      {R"(<https://a/p9>; rel="last", <https://a/p2>; rel="next")", "https://a/p2"},
      {R"(<https://a/p2>; rel="next"; type="x")", ""},
      {R"(<https://a/p2>)", ""},
      {R"(; rel="next")", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NextPageURL(c.header), c.want) << c.header;
}

TEST(PRInfoDocument, KeysInOrderAndEmptyPartsLeftOut) {
  PRMetadata md{.platform = "github", .type = "pull_request", .number = "7", .title = "T"};
  auto doc = nlohmann::ordered_json::parse(PRInfoDocument(md));
  std::vector<std::string> top, data;
  for (const auto& [k, _] : doc.items()) top.push_back(k);
  for (const auto& [k, _] : doc["data"].items()) data.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"quillbeam.material.evidence.id", "schema", "data"}));
  EXPECT_EQ(data, (std::vector<std::string>{"platform", "type", "number", "title", "description",
                                            "source_branch", "target_branch", "url"}));
  EXPECT_EQ(doc["quillbeam.material.evidence.id"], "QUILLBEAM_PR_INFO");
  EXPECT_NE(doc["schema"].get<std::string>().find("/prinfo/1.3/pr-info.schema.json"),
            std::string::npos);

  md.author = PRAuthor{"dev", "User"};
  md.reviewers = {{"a", "User", true, ""}, {"b", "Bot", false, "APPROVED"}};
  doc = nlohmann::ordered_json::parse(PRInfoDocument(md));
  EXPECT_EQ(doc["data"]["author"].dump(), R"({"login":"dev","type":"User"})");
  EXPECT_EQ(doc["data"]["reviewers"].dump(),
            R"([{"login":"a","type":"User","requested":true},)"
            R"({"login":"b","type":"Bot","requested":false,"review_status":"APPROVED"}])");
}

// What the collector writes is what the PR information crafter accepts: its
// data passes schema 1.3, which the document names.
TEST(PRInfoDocument, PassesTheSchemaItNames) {
  PRMetadata md{.platform = "gitlab",
                .type = "merge_request",
                .number = "12",
                .title = "T",
                .url = "https://gitlab.example/g/p/-/merge_requests/12"};
  md.author = PRAuthor{"dev", "User"};
  md.reviewers = {{"a", "User", true, ""}, {"b", "Bot", false, "APPROVED"}};
  const std::string text = PRInfoDocument(md);
  auto evidence = materials::prinfo::ReadEvidence(text);
  ASSERT_TRUE(evidence) << evidence.error().Message();
  EXPECT_EQ(evidence->schema, materials::prinfo::SchemaURI("1.3"));
  auto doc = nlohmann::ordered_json::parse(text);
  auto data = jsonschema::FromJson(doc["data"]);
  EXPECT_TRUE(materials::prinfo::Validate(data, "1.3"));
}

}  // namespace
}  // namespace qb::crafter
