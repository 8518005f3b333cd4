/*
 * Implements detection, identity, commit checks and reporting for GitLab CI jobs. New has the
 * client find and verify the job's token, then hands that token to the runner, which answers its
 * identity questions from it without further requests. When no token can be had, the runner is
 * still built and those answers are unknown or empty. The report goes to a fixed file name, and
 * the log tells the user how to publish it.
 */
#include "crafter/runners/gitlab_pipeline.h"

#include <fmt/format.h>

#include "base/files.h"
#include "crafter/runners/commit_verification.h"

namespace qb::crafter::runners {
namespace {

using Runner = workflowcontract::v1::CraftingSchema::Runner;

}  // namespace

std::unique_ptr<GitlabPipeline> GitlabPipeline::New(const RunnerOptions& opts) {
  // Discovery and verification both happen inside this call, which is why it takes the deadline;
  // there is no separate token request as there is for GitHub. The auth token is used only when
  // the environment holds none.
  auto client = GitlabOIDCClient::New(opts.setup_deadline, opts.auth_token, opts.logger, opts.env);
  if (!client) {
    opts.logger.Debug(
        fmt::format("failed to create Gitlab OIDC client: {}", client.error().Message()),
        {{"error", client.error()}});
    return std::make_unique<GitlabPipeline>(opts.env, opts.logger);
  }
  // The runner's constructor takes the token by value, so the client can be destroyed on return.
  return std::make_unique<GitlabPipeline>(opts.env, opts.logger, (*client)->token());
}

bool GitlabPipeline::CheckEnv() const {
  // Both must be non-empty, but their contents are not compared. The job address is needed anyway,
  // as RunURI returns it unchanged.
  return !Get("GITLAB_CI").empty() && !Get("CI_JOB_URL").empty();
}

RunnerEnvironment GitlabPipeline::Environment() const {
  if (!token_) return RunnerEnvironment::kUnknown;
  if (token_->runner_environment == "gitlab-hosted") return RunnerEnvironment::kManaged;
  if (token_->runner_environment == "self-hosted") return RunnerEnvironment::kSelfHosted;
  // Reached when the token lacks the claim as well, because the client accepts a token without it.
  // An authenticated runner can therefore still report an unknown environment.
  return RunnerEnvironment::kUnknown;
}

std::string GitlabPipeline::FederatedToken() const { return token_ ? token_->raw_token : ""; }

RunnerType GitlabPipeline::ID() const { return Runner::GITLAB_PIPELINE; }

std::vector<EnvVarDefinition> GitlabPipeline::ListEnvVars() const {
  return {{"GITLAB_USER_EMAIL", false, true},
          {"GITLAB_USER_LOGIN", false, true},
          {"CI_SERVER_URL", false, false},
          {"CI_PROJECT_URL", false, false},
          {"CI_COMMIT_SHA", false, false},
          {"CI_JOB_URL", false, false},
          {"CI_PIPELINE_URL", false, false},
          {"CI_RUNNER_VERSION", false, false},
          {"CI_RUNNER_DESCRIPTION", true, false},
          {"CI_COMMIT_REF_NAME", false, false},
          {"CI_PROJECT_PATH", false, false},
          {"CI_PIPELINE_SOURCE", true, false},
          {"CI_MERGE_REQUEST_IID", true, false},
          {"CI_MERGE_REQUEST_TITLE", true, false},
          {"CI_MERGE_REQUEST_DESCRIPTION", true, false},
          {"CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", true, false},
          {"CI_MERGE_REQUEST_TARGET_BRANCH_NAME", true, false},
          {"CI_MERGE_REQUEST_PROJECT_URL", true, false},
          {"CI_MERGE_REQUEST_PROJECT_PATH", true, false}};
}

base::Status GitlabPipeline::Report(std::string_view content, std::string_view url) const {
  // The whole text is assembled first and written in one go, so each report replaces the last one,
  // whereas the GitHub runner appends.
  std::string text = "# Quillbeam Attestation Report\n\n";
  text.append(content);
  if (!url.empty()) {
    text += "\n\n[View Attestation Details](";
    text.append(url);
    text += ")\n";
  }
  // A symbolic link committed under the report's name is replaced, never
  // followed.
  if (auto st = base::WriteFileAtomic(kGitlabReportFile, text, 0600); !st) {
    return base::Fail(base::Wrap("failed to write attestation report", st.error()));
  }
  // Logged only once the write has succeeded, so the instructions do not point at a file that was
  // not written. GitLab keeps a job's file only when it is declared as an artifact, hence the
  // snippet; each YAML line is its own log call with its indentation included.
  logger_.Info(fmt::format("Attestation report written to {}", kGitlabReportFile));
  logger_.Info("To view in GitLab CI, add this to your job configuration:");
  logger_.Info("artifacts:");
  logger_.Info("  paths:");
  logger_.Info(fmt::format("    - {}", kGitlabReportFile));
  logger_.Info("  expire_in: 30 days");
  return base::Ok();
}

std::optional<CommitVerification> GitlabPipeline::VerifyCommitSignature(
    Deadline deadline, std::string_view commit_hash) const {
  // An empty lookup is replaced by an empty map, so the procedure can call it.
  return GitLabCommitProcedure(env() ? env() : MapEnv({}), logger_, deadline, commit_hash);
}

std::string GitlabPipeline::WorkflowFilePath() const {
  return token_ ? token_->config_ref_uri : "";
}

}  // namespace qb::crafter::runners
