// attestation init and push inside simulated GitHub Actions and GitLab CI
// jobs: the runner facts, the federated credential, the commit and its
// signature verdict, pull-request detection and the CI reports. Fake
// issuers and REST APIs run on 127.0.0.1; anything bound for GitHub's
// public addresses meets a dead proxy and never leaves the machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "attestation/cli_test_fixture.h"
#include "base/files.h"
#include "base/json.h"
#include "crafter/signed_repo_for_test.h"
#include "fakeoidc/issuer.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;
using cli_test::Outcome;

class RunnerCLI : public cli_test::CLIFixture {
 protected:
  void SetUp() override {
    CLIFixture::SetUp();
    auto issuer = fakeoidc::Issuer::Start();
    ASSERT_TRUE(issuer) << issuer.error().Message();
    issuer_ = std::move(*issuer);
    repo_ = crafter::SignedRepo::Create(Home() / "git");
    if (repo_) cwd_ = repo_->path().string();
  }

  base::Json StateFile() {
    auto text = base::ReadFile(state_);
    EXPECT_TRUE(text.has_value());
    return text ? base::Json::parse(*text) : base::Json::object();
  }

  // Keeps every request to a public address on this machine.
  static std::vector<std::string> Offline() {
    return {"HTTPS_PROXY=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
            "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"};
  }

  std::unique_ptr<fakeoidc::Issuer> issuer_;
  std::optional<crafter::SignedRepo> repo_;
};

TEST_F(RunnerCLI, GitHubPullRequestJob) {
  if (!repo_) GTEST_SKIP() << "git, gpg or ssh-keygen missing";
  repo_->Commit("", "base");
  repo_->Git({"checkout", "-q", "-b", "feature"});
  std::string feature = repo_->Commit("ssh", "signed feature");
  repo_->Git({"checkout", "-q", "main"});
  std::string merge = repo_->MergeCommit(feature);
  ASSERT_NE(merge, feature);

  std::string event = WriteFile("event.json", R"({"pull_request": {"number": 7, "title": "Fix",
      "body": "b", "html_url": "https://example.test/pr/7", "user": {"login": "dev", "type": "User"},
      "head": {"sha": ")" + feature + R"("}}})");
  std::string summary = (Home() / "summary.md").string();
  std::vector<std::string> env = Offline();
  std::vector<std::string> job = {"CI=true",
                                  "GITHUB_REPOSITORY=owner/repo",
                                  "GITHUB_RUN_ID=77",
                                  "GITHUB_ACTOR=dev",
                                  "GITHUB_REPOSITORY_OWNER=owner",
                                  "GITHUB_REF=refs/pull/7/merge",
                                  "GITHUB_SHA=" + merge,
                                  "RUNNER_NAME=r1",
                                  "RUNNER_OS=Linux",
                                  "GITHUB_EVENT_PATH=" + event,
                                  "GITHUB_HEAD_REF=feature",
                                  "GITHUB_BASE_REF=main",
                                  "GITHUB_API_BASE_URL=" + issuer_->url(),
                                  "GITHUB_STEP_SUMMARY=" + summary};
  env.insert(env.end(), job.begin(), job.end());

  struct Case {
    const char* event;
    std::string want_head;
  } cases[] = {{"pull_request", feature}, {"pull_request_target", merge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    std::vector<std::string> e = env;
    e.push_back(std::string("GITHUB_EVENT_NAME=") + c.event);
    Outcome r = Init({"--replace"}, e);
    ASSERT_EQ(r.code, 0) << r.err;
    base::Json att = StateFile()["attestation"];
    EXPECT_EQ(att["runnerType"], "GITHUB_ACTION");
    EXPECT_EQ(att["runnerUrl"], "https://github.com/owner/repo/actions/runs/77");
    EXPECT_EQ(att["envVars"]["RUNNER_OS"], "Linux");
    EXPECT_EQ(att["envVars"]["GITHUB_EVENT_NAME"], c.event);
    EXPECT_EQ(att["head"]["hash"], c.want_head);
    if (c.want_head == feature) {
      EXPECT_NE(att["head"]["signature"].get<std::string>().find("BEGIN SSH SIGNATURE"),
                std::string::npos);
    }
    EXPECT_EQ(att["annotations"]["quillbeam.dev/is-pull-request"], "true");
    // Without id-token permission the job is not authenticated.
    EXPECT_FALSE(
        att.value("runnerEnvironment", base::Json::object()).value("authenticated", false));
  }

  Outcome push = Exec({"attestation", "push", "--local-state-path", state_, "--key", Key()}, env);
  ASSERT_EQ(push.code, 0) << push.err;
  std::string text = ReadFile(summary);
  EXPECT_TRUE(text.starts_with("## Quillbeam Attestation Report\n\n```\n")) << text;
}

TEST_F(RunnerCLI, GitLabJobWithFederatedToken) {
  if (!repo_) GTEST_SKIP() << "git, gpg or ssh-keygen missing";
  std::string head = repo_->Commit("gpg", "signed on main");
  std::string server = issuer_->url();
  std::string path = "/api/v4/projects/group/project/repository/commits/" + head + "/signature";
  issuer_->server().Handle(path, [](const fakeoidc::Request& r) {
    if (r.Header("private-token") != "glpat-secret") return fakeoidc::Response{.status = 401};
    return fakeoidc::Response{.body = R"({"signature_type":"PGP","verification_status":"verified",
                                         "gpg_key_id":4711,"gpg_key_primary_keyid":"ABC"})"};
  });
  std::string token = issuer_->Mint(
      {{"aud", "quillbeam"},
       {"sub", "project_path:group/project:ref_type:branch:ref:main"},
       {"ci_config_ref_uri", "gitlab.example/group/project//.gitlab-ci.yml@refs/heads/main"},
       {"runner_environment", "gitlab-hosted"}});
  token_.clear();  // the job's identity token is the only credential
  std::vector<std::string> env = Offline();
  std::vector<std::string> job = {"GITLAB_CI=true",
                                  "CI_SERVER_URL=" + server,
                                  "CI_JOB_URL=" + server + "/group/project/-/jobs/5",
                                  "GITLAB_OIDC=" + token,
                                  "GITLAB_TOKEN=glpat-secret",
                                  "GITLAB_USER_EMAIL=dev@example.com",
                                  "GITLAB_USER_LOGIN=dev",
                                  "CI_PROJECT_URL=" + server + "/group/project",
                                  "CI_COMMIT_SHA=" + head,
                                  "CI_PIPELINE_URL=" + server + "/group/project/-/pipelines/3",
                                  "CI_RUNNER_VERSION=17.0",
                                  "CI_COMMIT_REF_NAME=main",
                                  "CI_PROJECT_PATH=group/project"};
  env.insert(env.end(), job.begin(), job.end());
  Outcome r = Init({"--replace"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find(token), std::string::npos);
  EXPECT_EQ(r.err.find("glpat-secret"), std::string::npos);
  base::Json att = StateFile()["attestation"];
  EXPECT_EQ(att["runnerType"], "GITLAB_PIPELINE");
  EXPECT_EQ(att["auth"]["type"], "AUTH_TYPE_FEDERATED");
  EXPECT_EQ(att["runnerEnvironment"]["environment"], "managed");
  EXPECT_EQ(att["runnerEnvironment"]["authenticated"], true);
  EXPECT_EQ(att["runnerEnvironment"]["workflowFilePath"],
            "gitlab.example/group/project//.gitlab-ci.yml@refs/heads/main");
  EXPECT_EQ(att["head"]["platformVerification"]["status"], "verified");
  EXPECT_EQ(att["head"]["platformVerification"]["keyId"], "4711");
  EXPECT_EQ(att["head"]["platformVerification"]["platform"], "gitlab");

  Outcome push = Exec({"attestation", "push", "--local-state-path", state_, "--key", Key()}, env);
  ASSERT_EQ(push.code, 0) << push.err;
  std::string report = ReadFile((repo_->path() / "quillbeam-attestation-report.txt").string());
  EXPECT_TRUE(report.starts_with("# Quillbeam Attestation Report\n\n")) << report;
  EXPECT_NE(push.err.find("Attestation report written to quillbeam-attestation-report.txt"),
            std::string::npos)
      << push.err;
}

}  // namespace
}  // namespace qb::attestation
