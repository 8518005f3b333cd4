#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/files.h"
#include "crafter/pr_context.h"
#include "crafter/runners/factory.h"
#include "crafter/runners/github_action.h"
#include "crafter/runners/gitlab_pipeline.h"
#include "crafter/runners/tekton_pipeline.h"
#include "fakecp/fakecp.h"
#include "fakeoidc/issuer.h"

namespace qb::crafter::runners {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using R = workflowcontract::v1::CraftingSchema::Runner;
using Env = std::map<std::string, std::string>;

constexpr const char* kRequestToken = "request-secret-1234";

struct Recorder {
  std::vector<std::string> lines;
  base::Logger logger(base::Level level = base::Level::kDebug) {
    return base::Logger([this](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                        level);
  }
  std::string All() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

Deadline TokenSoon() { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

Env GitHubJob() {
  return {{"CI", "true"},
          {"GITHUB_REPOSITORY", "owner/repo"},
          {"GITHUB_RUN_ID", "42"},
          {"GITHUB_ACTOR", "actor"},
          {"GITHUB_REPOSITORY_OWNER", "owner"}};
}

class TokenRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakeoidc::Issuer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    issuer_ = std::move(*started);
  }
  RunnerOptions Options(Env env, Deadline deadline, const base::Logger& log = {}) {
    RunnerOptions o{.logger = log, .env = MapEnv(std::move(env)), .setup_deadline = deadline};
    o.addresses.github_actions_issuer = issuer_->url();
    o.tekton.detect_path = "/nonexistent";
    return o;
  }
  std::unique_ptr<fakeoidc::Issuer> issuer_;
};

TEST_F(TokenRunnerTest, GitHubWithToken) {
  issuer_->EnableGitHubTokenEndpoint(
      kRequestToken, {{"job_workflow_ref", "owner/repo/.github/workflows/ci.yml@refs/heads/main"},
                      {"runner_environment", "github-hosted"}});
  Env env = GitHubJob();
  env["ACTIONS_ID_TOKEN_REQUEST_URL"] = issuer_->url() + "/token";
  env["ACTIONS_ID_TOKEN_REQUEST_TOKEN"] = kRequestToken;
  auto runner = DiscoverRunner(Options(env, TokenSoon()));
  EXPECT_EQ(runner->ID(), R::GITHUB_ACTION);
  EXPECT_TRUE(runner->IsAuthenticated());
  EXPECT_EQ(runner->Environment(), RunnerEnvironment::kManaged);
  EXPECT_EQ(runner->WorkflowFilePath(), "owner/repo/.github/workflows/ci.yml@refs/heads/main");
  EXPECT_EQ(runner->FederatedToken().substr(0, 3), "eyJ");
  EXPECT_EQ(runner->RunURI(), "https://github.com/owner/repo/actions/runs/42");
}

TEST_F(TokenRunnerTest, GitHubWithoutToken) {
  struct Case {
    const char* name;
    bool request_vars;
    Deadline deadline;
    std::string runner_environment;
  } cases[] = {
      {"no id-token permission", false, TokenSoon(), "github-hosted"},
      {"set-up deadline passed", true, std::chrono::system_clock::now() - std::chrono::seconds(5),
       "github-hosted"},
      {"runner environment in capitals", true, TokenSoon(), "GitHub-Hosted"},
  };
  for (const auto& c : cases) {
    issuer_->EnableGitHubTokenEndpoint(
        kRequestToken, {{"job_workflow_ref", "w"}, {"runner_environment", c.runner_environment}});
    Env env = GitHubJob();
    if (c.request_vars) {
      env["ACTIONS_ID_TOKEN_REQUEST_URL"] = issuer_->url() + "/token";
      env["ACTIONS_ID_TOKEN_REQUEST_TOKEN"] = kRequestToken;
    }
    Recorder rec;
    auto runner = NewRunner(R::GITHUB_ACTION, Options(env, c.deadline, rec.logger()));
    EXPECT_TRUE(runner->CheckEnv()) << c.name;
    EXPECT_EQ(runner->Environment(), RunnerEnvironment::kUnknown) << c.name;
    if (std::string(c.name) == "runner environment in capitals") {
      EXPECT_TRUE(runner->IsAuthenticated()) << c.name;
      continue;
    }
    EXPECT_FALSE(runner->IsAuthenticated()) << c.name;
    EXPECT_EQ(runner->FederatedToken(), "") << c.name;
    EXPECT_EQ(runner->WorkflowFilePath(), "") << c.name;
    EXPECT_EQ(rec.All().find(kRequestToken), std::string::npos) << c.name;
  }
}

TEST_F(TokenRunnerTest, GitHubVariablesAndRunURI) {
  GitHubAction plain(MapEnv({{"GITHUB_REPOSITORY", "o/r"}}));
  EXPECT_EQ(plain.RunURI(), "");
  auto defs = plain.ListEnvVars();
  ASSERT_EQ(defs.size(), 12u);
  EXPECT_EQ(defs[0], (EnvVarDefinition{"GITHUB_ACTOR", false, true}));
  EXPECT_EQ(defs[11], (EnvVarDefinition{"GITHUB_EVENT_PATH", true, false}));
  auto resolved = plain.ResolveEnvVars();
  EXPECT_FALSE(resolved.vars.has_value());
  EXPECT_EQ(resolved.errors.size(), 7u);
}

TEST(GitHubReport, StepSummaryAppended) {
  auto dir = base::TempDir::Create("qb-gh-report");
  ASSERT_TRUE(dir);
  fs::path summary = dir->path() / "summary.md";
  ASSERT_TRUE(base::WriteFileAtomic(summary, "earlier\n"));
  GitHubAction gh(MapEnv({{"GITHUB_STEP_SUMMARY", summary.string()}}));
  ASSERT_TRUE(gh.Report("table\n", "https://app.example/att/1"));
  ASSERT_TRUE(gh.Report("again\n", ""));
  EXPECT_EQ(*base::ReadFile(summary),
            "earlier\n"
            "## Quillbeam Attestation Report\n\n```\ntable\n```\n"
            "\n[View Attestation Details](https://app.example/att/1)\n"
            "## Quillbeam Attestation Report\n\n```\nagain\n```\n");

  fs::path fresh = dir->path() / "fresh.md";
  GitHubAction gh2(MapEnv({{"GITHUB_STEP_SUMMARY", fresh.string()}}));
  ASSERT_TRUE(gh2.Report("x", ""));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  GitHubAction none(MapEnv({}));
  auto failed = none.Report("x", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "GITHUB_STEP_SUMMARY environment variable not set");
  GitHubAction missing(MapEnv({{"GITHUB_STEP_SUMMARY", (dir->path() / "no/such.md").string()}}));
  auto open_failed = missing.Report("x", "");
  ASSERT_FALSE(open_failed);
  EXPECT_TRUE(open_failed.error().Message().starts_with("failed to open GITHUB_STEP_SUMMARY: "));
}

Env GitLabJob(const std::string& server) {
  return {
      {"GITLAB_CI", "true"}, {"CI_JOB_URL", server + "/g/p/-/jobs/9"}, {"CI_SERVER_URL", server}};
}

TEST_F(TokenRunnerTest, GitLabToken) {
  std::string good = issuer_->Mint({{"aud", "quillbeam"},
                                    {"ci_config_ref_uri", "gl/g/p//.gitlab-ci.yml@refs/heads/main"},
                                    {"runner_environment", "self-hosted"}});
  Env env = GitLabJob(issuer_->url());
  env["GITLAB_OIDC"] = good;
  auto runner = DiscoverRunner(Options(env, TokenSoon()));
  EXPECT_EQ(runner->ID(), R::GITLAB_PIPELINE);
  EXPECT_TRUE(runner->IsAuthenticated());
  EXPECT_EQ(runner->Environment(), RunnerEnvironment::kSelfHosted);
  EXPECT_EQ(runner->WorkflowFilePath(), "gl/g/p//.gitlab-ci.yml@refs/heads/main");
  EXPECT_EQ(runner->FederatedToken(), good);
  EXPECT_EQ(runner->RunURI(), issuer_->url() + "/g/p/-/jobs/9");

  // The process's credential serves when GITLAB_OIDC is absent.
  RunnerOptions o = Options(GitLabJob(issuer_->url()), TokenSoon());
  o.auth_token = good;
  EXPECT_TRUE(NewRunner(R::GITLAB_PIPELINE, o)->IsAuthenticated());

  Recorder rec;
  auto plain =
      NewRunner(R::GITLAB_PIPELINE, Options(GitLabJob(issuer_->url()), TokenSoon(), rec.logger()));
  EXPECT_TRUE(plain->CheckEnv());
  EXPECT_FALSE(plain->IsAuthenticated());
  EXPECT_EQ(plain->Environment(), RunnerEnvironment::kUnknown);
  EXPECT_EQ(plain->FederatedToken(), "");
  EXPECT_NE(rec.All().find("failed to create Gitlab OIDC client: failed to load token: no token "
                           "provided"),
            std::string::npos)
      << rec.All();

  auto outside = NewRunner(R::GITLAB_PIPELINE, Options({}, TokenSoon()));
  EXPECT_FALSE(outside->CheckEnv());
  EXPECT_EQ(outside->ID(), R::GITLAB_PIPELINE);
}

TEST(GitLabVariables, MergeRequestOnesOptional) {
  Env env = {{"GITLAB_USER_EMAIL", "a@b"},   {"GITLAB_USER_LOGIN", "a"},
             {"CI_SERVER_URL", "s"},         {"CI_PROJECT_URL", "p"},
             {"CI_COMMIT_SHA", "c"},         {"CI_JOB_URL", "j"},
             {"CI_PIPELINE_URL", "pl"},      {"CI_RUNNER_VERSION", "17"},
             {"CI_COMMIT_REF_NAME", "main"}, {"CI_PROJECT_PATH", "g/p"}};
  GitlabPipeline ok(MapEnv(env));
  auto resolved = ok.ResolveEnvVars();
  ASSERT_TRUE(resolved.vars.has_value());
  EXPECT_EQ(resolved.vars->size(), 10u);
  env.erase("CI_RUNNER_VERSION");
  auto failed = GitlabPipeline(MapEnv(env)).ResolveEnvVars();
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0].Message(),
            "environment variable CI_RUNNER_VERSION cannot be resolved");
}

class WorkingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-report");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    old_ = fs::current_path();
    fs::current_path(dir_->path());
  }
  void TearDown() override { fs::current_path(old_); }
  std::unique_ptr<base::TempDir> dir_;
  fs::path old_;
};

TEST_F(WorkingFolder, GitLabReportReplacedPrivateAndLinkSafe) {
  Recorder rec;
  GitlabPipeline gl(MapEnv({}), rec.logger(base::Level::kInfo));
  fs::path target = dir_->path() / "elsewhere.txt";
  ASSERT_TRUE(base::WriteFileAtomic(target, "keep me"));
  fs::create_symlink(target, dir_->path() / kGitlabReportFile);

  ASSERT_TRUE(gl.Report("first", "https://app.example/a"));
  ASSERT_TRUE(gl.Report("second", ""));
  fs::path report = dir_->path() / kGitlabReportFile;
  EXPECT_FALSE(fs::is_symlink(report));
  EXPECT_EQ(*base::ReadFile(report), "# Quillbeam Attestation Report\n\nsecond");
  EXPECT_EQ(*base::ReadFile(target), "keep me");
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(rec.lines.size(), 12u);
  const char* want[] = {"Attestation report written to quillbeam-attestation-report.txt",
                        "To view in GitLab CI, add this to your job configuration:",
                        "artifacts:",
                        "  paths:",
                        "    - quillbeam-attestation-report.txt",
                        "  expire_in: 30 days"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(rec.lines[6 + i].find(want[i]), std::string::npos) << rec.lines[6 + i];
  }
}

TEST_F(WorkingFolder, GitLabReportWithURL) {
  GitlabPipeline gl(MapEnv({}));
  ASSERT_TRUE(gl.Report("table", "https://app.example/a"));
  EXPECT_EQ(*base::ReadFile(dir_->path() / kGitlabReportFile),
            "# Quillbeam Attestation Report\n\ntable\n\n[View Attestation "
            "Details](https://app.example/a)\n");
}

TEST(TektonReport, TruncationKeepsCharacters) {
  std::string header = "Quillbeam Attestation Report\n\n";
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  std::string fits(3500 - header.size(), 'a');
  std::string over(3501 - header.size(), 'a');
  // A three-byte box character straddling byte 3484.
  std::string boxes = std::string(3482 - header.size(), 'a') + "┌┌┌┌┌┌┌┌";
  Case cases[] = {
      {"3500 whole", fits, header + fits},
      {"3501 cut", over, (header + over).substr(0, 3484) + "\n... (truncated)"},
      {"no split", boxes, (header + boxes).substr(0, 3482) + "\n... (truncated)"},
  };
  for (const auto& c : cases) {
    auto dir = base::TempDir::Create("qb-tekton");
    ASSERT_TRUE(dir);
    TektonPipeline tk(MapEnv({}), TektonPaths{.results_dir = dir->path().string()});
    ASSERT_TRUE(tk.Report(c.content, "")) << c.name;
    std::string got = *base::ReadFile(dir->path() / kTektonReportFile);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), 3500u) << c.name;
  }
  TektonPipeline nowhere(MapEnv({}), TektonPaths{.results_dir = "/nonexistent/results"});
  auto failed = nowhere.Report("x", "https://u");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with(
      "failed to write attestation report to Tekton Results: "));
}

TEST(TektonNames, TaskRunAndRunURI) {
  struct Case {
    const char* pod;
    const char* want;
  } names[] = {{"build-abc-pod", "build-abc"},
               {"build-abc-pod-retry1", "build-abc"},
               {"build-abc", ""},
               {"", ""}};
  for (const auto& c : names) EXPECT_EQ(TaskRunNameFromHostname(c.pod), c.want) << c.pod;
}

// A fake cluster: the pod's service-account folder and an HTTPS API server
// trusted only through the folder's CA.
class TektonClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-tekton-sa");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    auto pki = fakecp::MakeTestPKI(dir_->path() / "pki");
    ASSERT_TRUE(pki) << pki.error().Message();
    fakeoidc::TLSFiles files{(dir_->path() / "pki/server.pem").string(),
                             (dir_->path() / "pki/server.key").string()};
    auto srv = fakeoidc::HttpServer::Start(&files);
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
    sa_ = dir_->path() / "sa";
    fs::create_directories(sa_);
    ASSERT_TRUE(base::WriteFileAtomic(sa_ / "token", "sa-token-secret\n"));
    ASSERT_TRUE(base::WriteFileAtomic(sa_ / "namespace", " ci \n"));
    ASSERT_TRUE(base::WriteFileAtomic(sa_ / "ca.crt", pki->ca_pem));
  }
  Env PodEnv() {
    return {{"HOSTNAME", "build-abc-pod"},
            {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
            {"KUBERNETES_SERVICE_PORT", std::to_string(server_->port())}};
  }
  std::unique_ptr<TektonPipeline> Build(Env env, const base::Logger& log = {}) {
    return TektonPipeline::New(TokenSoon(), log, MapEnv(std::move(env)),
                               TektonPaths{.service_account_dir = sa_.string()});
  }
  std::unique_ptr<base::TempDir> dir_;
  std::unique_ptr<fakeoidc::HttpServer> server_;
  fs::path sa_;
};

TEST_F(TektonClusterTest, LabelsFromThePod) {
  json pod = {{"metadata",
               {{"labels",
                 {{"tekton.dev/taskRun", "build-abc"},
                  {"tekton.dev/pipelineRun", "release-7"},
                  {"tekton.dev/pipeline", "release"},
                  {"tekton.dev/task", "build"},
                  {"tekton.dev/pipelineTask", "compile"},
                  {"tekton.dev/", "bare"},
                  {"app.kubernetes.io/name", "ignored"},
                  {"tekton", "short"}}}}}};
  server_->Handle(
      "/api/v1/namespaces/ci/pods/build-abc-pod",
      [body = pod.dump()](const fakeoidc::Request&) { return fakeoidc::Response{.body = body}; });
  Recorder rec;
  auto tk = Build(PodEnv(), rec.logger());
  std::map<std::string, std::string> want = {
      {"tekton.dev/taskRun", "build-abc"},    {"tekton.dev/pipelineRun", "release-7"},
      {"tekton.dev/pipeline", "release"},     {"tekton.dev/task", "build"},
      {"tekton.dev/pipelineTask", "compile"}, {"tekton.dev/", "bare"}};
  EXPECT_EQ(tk->labels(), want) << rec.All();
  EXPECT_EQ(server_->requests().back().Header("authorization"), "Bearer sa-token-secret");
  EXPECT_EQ(rec.All().find("sa-token-secret"), std::string::npos);
  auto resolved = tk->ResolveEnvVars();
  ASSERT_TRUE(resolved.vars.has_value());
  EXPECT_EQ(resolved.vars->at("TEKTON_NAMESPACE"), "ci");
  EXPECT_EQ(resolved.vars->at("TEKTON_PIPELINE_TASK_NAME"), "compile");
  EXPECT_EQ(tk->RunURI(), "tekton://ci/pipelineruns/release-7");
  Env dash = PodEnv();
  dash["TEKTON_DASHBOARD_URL"] = "https://dash.example///";
  EXPECT_EQ(Build(dash)->RunURI(), "https://dash.example/#/namespaces/ci/pipelineruns/release-7");
  EXPECT_EQ(tk->Environment(), RunnerEnvironment::kSelfHosted);
}

TEST_F(TektonClusterTest, ClusterFailuresLeaveNoLabels) {
  struct Case {
    const char* name;
    fakeoidc::Response answer;
    std::string log;
  } cases[] = {
      {"403", {.status = 403, .body = R"({"reason":"Forbidden"})"}, "K8s API returned non-200"},
      {"not json", {.body = "<html>"}, "failed to parse pod metadata"},
      {"label not a text",
       {.body = R"({"metadata":{"labels":{"tekton.dev/taskRun":5}}})"},
       "failed to parse pod metadata"},
      {"huge", {.body = std::string(10 << 20, ' ')}, "K8s API request failed"},
  };
  for (const auto& c : cases) {
    server_->Handle("/api/v1/namespaces/ci/pods/build-abc-pod",
                    [a = c.answer](const fakeoidc::Request&) { return a; });
    Recorder rec;
    auto tk = Build(PodEnv(), rec.logger());
    EXPECT_TRUE(tk->labels().empty()) << c.name;
    EXPECT_NE(rec.All().find(c.log), std::string::npos) << c.name << ": " << rec.All();
    auto resolved = tk->ResolveEnvVars();
    ASSERT_EQ(resolved.errors.size(), 1u) << c.name;
    EXPECT_EQ(resolved.errors[0].Message(),
              "required var TEKTON_TASKRUN_NAME not resolved -- ensure the ServiceAccount has pod "
              "get RBAC permissions");
    // Without labels the run falls back to the pod name.
    EXPECT_EQ(tk->RunURI(), "tekton://ci/taskruns/build-abc") << c.name;
  }
}

TEST_F(TektonClusterTest, UntrustedServerAndMissingFiles) {
  server_->Handle("/api/v1/namespaces/ci/pods/build-abc-pod", [](const fakeoidc::Request&) {
    return fakeoidc::Response{.body = R"({"metadata":{"labels":{"tekton.dev/taskRun":"x"}}})"};
  });
  // Another authority's certificate in ca.crt: the server is not trusted.
  auto other = fakecp::MakeTestPKI(dir_->path() / "other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(base::WriteFileAtomic(sa_ / "ca.crt", other->ca_pem));
  Recorder rec;
  EXPECT_TRUE(Build(PodEnv(), rec.logger())->labels().empty());
  EXPECT_NE(rec.All().find("K8s API request failed"), std::string::npos) << rec.All();

  ASSERT_TRUE(base::WriteFileAtomic(sa_ / "ca.crt", "not a certificate"));
  Recorder rec2;
  Build(PodEnv(), rec2.logger());
  EXPECT_NE(rec2.All().find("failed to parse CA cert"), std::string::npos);

  ASSERT_TRUE(base::WriteFileAtomic(sa_ / "ca.crt", other->ca_pem));
  Env bad_host = PodEnv();
  bad_host["KUBERNETES_SERVICE_HOST"] = "bad host";
  Recorder rec_host;
  Build(bad_host, rec_host.logger());
  EXPECT_NE(rec_host.All().find("failed to create K8s API request"), std::string::npos)
      << rec_host.All();

  fs::remove(sa_ / "namespace");
  Recorder rec3;
  auto tk = Build(PodEnv(), rec3.logger());
  EXPECT_NE(rec3.All().find("cannot read namespace file"), std::string::npos);
  auto resolved = tk->ResolveEnvVars();
  EXPECT_EQ(resolved.errors.size(), 2u);
  EXPECT_EQ(tk->RunURI(), "");
}

TEST(TektonDetection, SeamAndEnvironment) {
  auto dir = base::TempDir::Create("qb-tekton-detect");
  ASSERT_TRUE(dir);
  RunnerOptions o{.env = MapEnv({{"GOOGLE_CLOUD_PROJECT", "p"}})};
  o.tekton.detect_path = dir->path().string();
  o.tekton.service_account_dir = (dir->path() / "none").string();
  auto runner = DiscoverRunner(o);
  EXPECT_EQ(runner->ID(), R::TEKTON_PIPELINE);
  EXPECT_EQ(runner->Environment(), RunnerEnvironment::kManaged);
  EXPECT_FALSE(runner->IsAuthenticated());
  EXPECT_EQ(TektonPipeline(MapEnv({})).Environment(), RunnerEnvironment::kUnknown);
}

TEST(PullRequestRoads, ThroughTheRealRunners) {
  auto dir = base::TempDir::Create("qb-pr-roads");
  ASSERT_TRUE(dir);
  fs::path event = dir->path() / "event.json";
  ASSERT_TRUE(base::WriteFileAtomic(
      event, R"({"pull_request": {"number": 3, "title": "T", "head": {"sha": "abc"}}})"));
  Env gh = GitHubJob();
  gh.insert({{"GITHUB_REF", "refs/pull/3/merge"},
             {"GITHUB_SHA", "m"},
             {"RUNNER_NAME", "r"},
             {"RUNNER_OS", "Linux"},
             {"GITHUB_EVENT_NAME", "pull_request_target"},
             {"GITHUB_EVENT_PATH", event.string()},
             {"GITHUB_API_BASE_URL", "http://127.0.0.1:1"}});
  GitHubAction github(MapEnv(gh));
  auto pr = DetectPRContext(&github);
  ASSERT_TRUE(pr) << pr.error().Message();
  EXPECT_TRUE(pr->in_change_request);
  EXPECT_EQ(pr->metadata->number, "3");

  auto api = fakeoidc::HttpServer::Start();
  ASSERT_TRUE(api);
  (*api)->Handle("/api/v4/projects/group/project/merge_requests/12",
                 [](const fakeoidc::Request&) { return fakeoidc::Response{.status = 401}; });
  Env gl = {{"GITLAB_USER_EMAIL", "dev@example.com"},
            {"GITLAB_USER_LOGIN", "dev"},
            {"CI_SERVER_URL", (*api)->url()},
            {"CI_PROJECT_URL", "https://gl.example/group/project"},
            {"CI_COMMIT_SHA", "c"},
            {"CI_JOB_URL", "https://gl.example/j/1"},
            {"CI_PIPELINE_URL", "https://gl.example/p/1"},
            {"CI_RUNNER_VERSION", "17"},
            {"CI_COMMIT_REF_NAME", "feature"},
            {"CI_PROJECT_PATH", "group/project"},
            {"CI_PIPELINE_SOURCE", "merge_request_event"},
            {"CI_MERGE_REQUEST_IID", "12"},
            {"CI_MERGE_REQUEST_PROJECT_URL", "https://gl.example/group/project"},
            {"CI_MERGE_REQUEST_PROJECT_PATH", "group/project"}};
  GitlabPipeline gitlab(MapEnv(gl));
  auto mr = DetectPRContext(&gitlab);
  ASSERT_TRUE(mr) << mr.error().Message();
  ASSERT_TRUE(mr->in_change_request);
  ASSERT_TRUE(mr->metadata->author);
  EXPECT_EQ(mr->metadata->author->login, "dev");
  EXPECT_EQ(mr->metadata->author->type, "unknown");
}

}  // namespace
}  // namespace qb::crafter::runners
