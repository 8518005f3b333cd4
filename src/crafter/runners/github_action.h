// The GitHub Actions runner: detected from CI, GITHUB_REPOSITORY and
// GITHUB_RUN_ID; authenticated by the job's identity token when the
// workflow may request one; verifies commits through GitHub's REST API and
// appends its report to the job's step summary.
//
//   auto gh = GitHubAction::New(opts);   // never fails; unauthenticated without a token
//   gh->FederatedToken();                // the raw token, or empty
#pragma once

#include <memory>
#include <optional>

#include "crafter/runners/oidc_clients.h"
#include "crafter/runners/runner_options.h"
#include "crafter/runners/simple_runners.h"

namespace qb::crafter::runners {

class GitHubAction : public EnvRunner {
 public:
  // A plain runner without a token; reads nothing until asked.
  explicit GitHubAction(EnvLookup env = ProcessEnv(), PlatformAddresses addresses = {},
                        base::Logger logger = {}, std::optional<GitHubToken> token = std::nullopt)
      : EnvRunner(std::move(env)),
        addresses_(std::move(addresses)),
        logger_(std::move(logger)),
        token_(std::move(token)) {}

  // Requests and verifies the identity token within the set-up deadline.
  static std::unique_ptr<GitHubAction> New(const RunnerOptions& opts);

  bool CheckEnv() const override;
  RunnerEnvironment Environment() const override;
  std::string FederatedToken() const override;
  RunnerType ID() const override;
  bool IsAuthenticated() const override { return token_.has_value(); }
  std::vector<EnvVarDefinition> ListEnvVars() const override;
  base::Status Report(std::string_view content, std::string_view url) const override;
  std::string RunURI() const override;
  std::optional<CommitVerification> VerifyCommitSignature(
      Deadline deadline, std::string_view commit_hash) const override;
  std::string WorkflowFilePath() const override;

 private:
  PlatformAddresses addresses_;
  base::Logger logger_;
  std::optional<GitHubToken> token_;
};

}  // namespace qb::crafter::runners
