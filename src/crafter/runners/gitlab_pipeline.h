// The GitLab CI runner: detected from GITLAB_CI and CI_JOB_URL;
// authenticated by the job's identity token (GITLAB_OIDC, else the
// process's credential); verifies commits through GitLab's REST API and
// writes its report to "quillbeam-attestation-report.txt" in the working
// folder.
//
//   auto gl = GitlabPipeline::New(opts);   // never fails
//   gl->Report(table, url);                // replaces the file, mode 0600
#pragma once

#include <memory>
#include <optional>

#include "crafter/runners/oidc_clients.h"
#include "crafter/runners/runner_options.h"
#include "crafter/runners/simple_runners.h"

namespace qb::crafter::runners {

inline constexpr const char* kGitlabReportFile = "quillbeam-attestation-report.txt";

class GitlabPipeline : public EnvRunner {
 public:
  explicit GitlabPipeline(EnvLookup env = ProcessEnv(), base::Logger logger = {},
                          std::optional<GitlabToken> token = std::nullopt)
      : EnvRunner(std::move(env)), logger_(std::move(logger)), token_(std::move(token)) {}

  static std::unique_ptr<GitlabPipeline> New(const RunnerOptions& opts);

  bool CheckEnv() const override;
  RunnerEnvironment Environment() const override;
  std::string FederatedToken() const override;
  RunnerType ID() const override;
  bool IsAuthenticated() const override { return token_.has_value(); }
  std::vector<EnvVarDefinition> ListEnvVars() const override;
  base::Status Report(std::string_view content, std::string_view url) const override;
  std::string RunURI() const override { return Get("CI_JOB_URL"); }
  std::optional<CommitVerification> VerifyCommitSignature(
      Deadline deadline, std::string_view commit_hash) const override;
  std::string WorkflowFilePath() const override;

 private:
  base::Logger logger_;
  std::optional<GitlabToken> token_;
};

}  // namespace qb::crafter::runners
