#include "crafter/runners/commit_verification.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "crafter/git_head.h"
#include "crafter/signed_repo_for_test.h"
#include "fakeoidc/http_server.h"

namespace qb::crafter::runners {
namespace {

using fakeoidc::Response;
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

Deadline Soon() { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

class CommitCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = fakeoidc::HttpServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
  }
  std::unique_ptr<fakeoidc::HttpServer> server_;
};

TEST_F(CommitCheckTest, GitHubOutcomes) {
  const std::string path = std::string("/repos/o/r/commits/") + kSha;
  struct Case {
    const char* name;
    Response answer;
    VerificationStatus status;
    std::string reason;
    std::string algorithm;
  } cases[] = {
      {"verified ssh",
       {.body = R"({"commit":{"verification":{"verified":true,"reason":"valid",
                  "signature":"\n-----BEGIN SSH SIGNATURE-----\nU1NI\n","payload":"x"}}})"},
       VerificationStatus::kVerified,
       "valid",
       "SSH"},
      {"unsigned",
       {.body = R"({"commit":{"verification":{"verified":false,"reason":"unsigned",
                  "signature":null}}})"},
       VerificationStatus::kUnverified,
       "unsigned",
       ""},
      {"null verification",
       {.body = R"({"commit":{"verification":null}})"},
       VerificationStatus::kNotApplicable,
       "No signature verification data available",
       ""},
      {"rate limited",
       {.status = 403, .body = "{}"},
       VerificationStatus::kUnavailable,
       "GitHub API authentication failed",
       ""},
      {"401",
       {.status = 401},
       VerificationStatus::kUnavailable,
       "GitHub API authentication failed",
       ""},
      {"404", {.status = 404}, VerificationStatus::kUnavailable, "Commit not found", ""},
      {"500", {.status = 500}, VerificationStatus::kUnavailable, "GitHub API error: HTTP 500", ""},
      {"redirect is not followed",
       {.status = 301, .headers = {{"Location", "/elsewhere"}}},
       VerificationStatus::kUnavailable,
       "GitHub API error: HTTP 301",
       ""},
      {"not json",
       {.body = "<html>"},
       VerificationStatus::kUnavailable,
       "Failed to parse response: invalid JSON",
       ""},
      {"commit is a text",
       {.body = R"({"commit":"x"})"},
       VerificationStatus::kUnavailable,
       "Failed to parse response: ",
       ""},
  };
  for (const auto& c : cases) {
    server_->Handle(path, [a = c.answer](const fakeoidc::Request&) { return a; });
    CommitVerification v = VerifyGitHubCommit(Soon(), server_->url(), "o", "r", kSha, nullptr, "");
    EXPECT_TRUE(v.attempted) << c.name;
    EXPECT_EQ(v.platform, "github") << c.name;
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_TRUE(v.reason.starts_with(c.reason)) << c.name << ": " << v.reason;
    EXPECT_EQ(v.signature_algorithm, c.algorithm) << c.name;
    EXPECT_EQ(v.key_id, "") << c.name;
  }
}

TEST_F(CommitCheckTest, GitHubHeaders) {
  const std::string path = std::string("/repos/o/r/commits/") + kSha;
  server_->Handle(path, [](const fakeoidc::Request&) { return Response{.body = "{}"}; });
  VerifyGitHubCommit(Soon(), server_->url(), "o", "r", kSha, nullptr, "");
  VerifyGitHubCommit(Soon(), server_->url(), "o", "r", kSha, nullptr, "ghs_secret");
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].Header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].Header("authorization"), "Bearer ghs_secret");
}

TEST_F(CommitCheckTest, GitHubTokenStaysOffOtherServers) {
  const std::string path = std::string("/repos/o/r/commits/") + kSha;
  server_->Handle(path, [](const fakeoidc::Request&) { return Response{.body = "{}"}; });
  struct Case {
    const char* server_url;
    bool sends_token;
  } cases[] = {{"", true}, {"https://github.com", true}, {"https://ghe.corp.example", false}};
  for (const auto& c : cases) {
    auto env = MapEnv({{"GITHUB_REPOSITORY", "o/r"},
                       {"GITHUB_TOKEN", "ghs_secret"},
                       {"GITHUB_SERVER_URL", c.server_url}});
    auto v = GitHubCommitProcedure(env, {}, server_->url(), Soon(), kSha);
    ASSERT_TRUE(v) << c.server_url;
    auto last = server_->requests().back();
    EXPECT_EQ(last.headers.count("authorization") == 1, c.sends_token) << c.server_url;
  }
}

TEST_F(CommitCheckTest, GitHubProcedureRepositoryRules) {
  struct Case {
    const char* repository;
    bool checked;
  } cases[] = {{"", false}, {"a/b/c", false}, {"noslash", false}, {"o/", true}, {"o/r", true}};
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                     base::Level::kDebug);
    auto v = GitHubCommitProcedure(MapEnv({{"GITHUB_REPOSITORY", c.repository}}), log,
                                   server_->url(), Soon(), kSha);
    EXPECT_EQ(v.has_value(), c.checked) << c.repository;
    if (std::string(c.repository) == "a/b/c") {
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find("invalid GITHUB_REPOSITORY format"), std::string::npos) << lines[0];
    }
  }
}

TEST_F(CommitCheckTest, GitLabOutcomes) {
  const std::string path =
      std::string("/api/v4/projects/g/p/repository/commits/") + kSha + "/signature";
  constexpr const char* kHint =
      " (set GITLAB_TOKEN to a token with the read_api scope to verify commits of private and "
      "internal projects)";
  struct Case {
    const char* name;
    Response answer;
    std::string gitlab_token;
    std::string job_token;
    VerificationStatus status;
    std::string reason;
    std::string key_id;
    std::string algorithm;
  } cases[] = {
      {"verified gpg",
       {.body = R"({"signature_type":"PGP","verification_status":"verified","gpg_key_id":17,
                  "gpg_key_primary_keyid":"ABCDEF","gpg_key_user_name":"x"})"},
       "glpat",
       "",
       VerificationStatus::kVerified,
       "Commit signed and verified",
       "17",
       "PGP"},
      {"verified, primary key id",
       {.body = R"({"signature_type":"SSH","verification_status":"verified","gpg_key_id":0,
                  "gpg_key_primary_keyid":"ABCDEF"})"},
       "glpat",
       "",
       VerificationStatus::kVerified,
       "Commit signed and verified",
       "ABCDEF",
       "SSH"},
      {"verified_system without key id",
       {.body = R"({"signature_type":"X509","verification_status":"verified_system","gpg_key_id":0,
                  "gpg_key_primary_keyid":""})"},
       "glpat",
       "",
       VerificationStatus::kVerified,
       "Commit signed by GitLab and verified",
       "",
       "X509"},
      {"unverified keeps no primary key id",
       {.body = R"({"signature_type":"PGP","verification_status":"unknown_key",
                  "gpg_key_primary_keyid":"ABCDEF"})"},
       "glpat",
       "",
       VerificationStatus::kUnverified,
       "Signature not verified: unknown_key",
       "",
       "PGP"},
      {"unsigned",
       {.status = 404, .body = R"({"message":"404 Signature Not Found"})"},
       "",
       "job",
       VerificationStatus::kNotApplicable,
       "Commit is not signed",
       "",
       ""},
      {"private project with a job token",
       {.status = 404, .body = R"({"message":"404 Project Not Found"})"},
       "",
       "job",
       VerificationStatus::kUnavailable,
       std::string("GitLab API error: 404 Project Not Found") + kHint,
       "",
       ""},
      {"private project with a gitlab token",
       {.status = 404, .body = R"({"message":"404 Project Not Found"})"},
       "glpat",
       "",
       VerificationStatus::kUnavailable,
       "GitLab API error: 404 Project Not Found",
       "",
       ""},
      {"404 not json",
       {.status = 404, .body = "<html>"},
       "",
       "",
       VerificationStatus::kUnavailable,
       std::string("GitLab API error: HTTP 404") + kHint,
       "",
       ""},
      {"403",
       {.status = 403},
       "glpat",
       "",
       VerificationStatus::kUnavailable,
       "GitLab API authentication failed",
       "",
       ""},
      {"502",
       {.status = 502},
       "glpat",
       "",
       VerificationStatus::kUnavailable,
       "GitLab API error: HTTP 502",
       "",
       ""},
      {"200 not json",
       {.body = "[1,"},
       "glpat",
       "",
       VerificationStatus::kUnavailable,
       "Failed to parse response: invalid JSON",
       "",
       ""},
      {"200 a list",
       {.body = "[]"},
       "glpat",
       "",
       VerificationStatus::kUnavailable,
       "Failed to parse response: ",
       "",
       ""},
  };
  for (const auto& c : cases) {
    server_->Handle(path, [a = c.answer](const fakeoidc::Request&) { return a; });
    CommitVerification v = VerifyGitLabCommit(Soon(), server_->url(), "g/p", kSha, nullptr,
                                              c.gitlab_token, c.job_token);
    EXPECT_TRUE(v.attempted) << c.name;
    EXPECT_EQ(v.platform, "gitlab") << c.name;
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_TRUE(v.reason.starts_with(c.reason)) << c.name << ": " << v.reason;
    EXPECT_EQ(v.key_id, c.key_id) << c.name;
    EXPECT_EQ(v.signature_algorithm, c.algorithm) << c.name;
  }
}

TEST_F(CommitCheckTest, GitLabCredentialHeaders) {
  const std::string path =
      std::string("/api/v4/projects/g/p/repository/commits/") + kSha + "/signature";
  server_->Handle(path, [](const fakeoidc::Request&) { return Response{.body = "{}"}; });
  struct Case {
    std::string gitlab_token, job_token, private_header, job_header;
  } cases[] = {{"glpat", "job", "glpat", ""}, {"", "job", "", "job"}, {"", "", "", ""}};
  for (const auto& c : cases) {
    VerifyGitLabCommit(Soon(), server_->url(), "g/p", kSha, nullptr, c.gitlab_token, c.job_token);
    auto r = server_->requests().back();
    EXPECT_EQ(r.Header("private-token"), c.private_header);
    EXPECT_EQ(r.Header("job-token"), c.job_header);
  }
  auto [gl, job] = GitLabCredentialsFromEnv(MapEnv({{"GITLAB_TOKEN", "a"}, {"CI_JOB_TOKEN", "b"}}));
  EXPECT_EQ(gl, "a");
  EXPECT_EQ(job, "b");
}

TEST_F(CommitCheckTest, UnreachableAndLate) {
  CommitVerification v =
      VerifyGitHubCommit(Soon(), "http://127.0.0.1:1", "o", "r", kSha, nullptr, "");
  EXPECT_EQ(v.status, VerificationStatus::kUnavailable);
  EXPECT_TRUE(v.reason.starts_with("GitHub API error: ")) << v.reason;
  CommitVerification late = VerifyGitLabCommit(std::chrono::system_clock::now(), server_->url(),
                                               "g/p", kSha, nullptr, "", "");
  EXPECT_EQ(late.reason, "GitLab API error: context deadline exceeded");
  CommitVerification bad = VerifyGitLabCommit(Soon(), "", "g/p", kSha, nullptr, "", "");
  EXPECT_TRUE(bad.reason.starts_with("Failed to create request: ")) << bad.reason;
}

TEST(DetectSignatureType, ArmorHeaders) {
  struct Case {
    const char* signature;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  \n\t", "UNKNOWN"},
      {"-----BEGIN PGP SIGNATURE-----\nabc", "PGP"},
      {"\n\n-----BEGIN SSH SIGNATURE-----\nabc", "SSH"},
      {"-----BEGIN SIGNED MESSAGE-----\nabc", "X509"},
      {"-----BEGIN PGP MESSAGE-----\nabc", "PGP"},
      {"-----BEGIN CERTIFICATE-----\n", "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectSignatureType(c.signature), c.want) << c.signature;
}

TEST(DetectSignatureType, RealSignatures) {
  auto dir = base::TempDir::Create("qb-signed-repo");
  ASSERT_TRUE(dir);
  auto repo = SignedRepo::Create(dir->path());
  if (!repo) GTEST_SKIP() << "git, gpg or ssh-keygen missing";
  for (const auto& [how, want] : {std::pair{"gpg", "PGP"}, std::pair{"ssh", "SSH"}}) {
    repo->Commit(how, std::string("signed with ") + how);
    auto head = ReadGitHead(repo->path());
    ASSERT_TRUE(head && *head) << how;
    EXPECT_EQ(DetectSignatureType((*head)->signature), want) << how;
  }
}

}  // namespace
}  // namespace qb::crafter::runners
