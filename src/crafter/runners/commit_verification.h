// The platforms' verdicts on a commit's signature: GitHub's commit endpoint
// and GitLab's commit-signature endpoint. A check never fails: every
// outcome, an unreachable platform included, is a CommitVerification.
//
//   auto v = VerifyGitHubCommit(deadline, api, "o", "r", sha, &logger, token);
//   auto [gitlab_token, job_token] = GitLabCredentialsFromEnv(env);
//   DetectSignatureType("-----BEGIN SSH SIGNATURE-----\n...");   // "SSH"
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "crafter/runners/env_lookup.h"
#include "crafter/runners/runner.h"

namespace qb::crafter::runners {

// `api_base` is GitHub's public REST API address (PlatformAddresses).
CommitVerification VerifyGitHubCommit(Deadline deadline, const std::string& api_base,
                                      const std::string& owner, const std::string& repo,
                                      const std::string& commit, const base::Logger* logger,
                                      const std::string& token);

CommitVerification VerifyGitLabCommit(Deadline deadline, const std::string& server,
                                      const std::string& project_path, const std::string& commit,
                                      const base::Logger* logger, const std::string& gitlab_token,
                                      const std::string& job_token);

// (GITLAB_TOKEN, CI_JOB_TOKEN), either possibly empty.
std::pair<std::string, std::string> GitLabCredentialsFromEnv(const EnvLookup& env);

// "PGP", "SSH", "X509" or "UNKNOWN" from the armor header; empty for an
// empty signature.
std::string DetectSignatureType(std::string_view signature);

// The runners' procedures around the checks: which repository, which
// credentials, with their debug lines. Nothing when the variables needed
// are missing. The GitHub token goes only to GitHub's public API: an
// Enterprise runner's GITHUB_TOKEN belongs to another server.
std::optional<CommitVerification> GitHubCommitProcedure(const EnvLookup& env,
                                                        const base::Logger& logger,
                                                        const std::string& api_base,
                                                        Deadline deadline, std::string_view commit);
std::optional<CommitVerification> GitLabCommitProcedure(const EnvLookup& env,
                                                        const base::Logger& logger,
                                                        Deadline deadline, std::string_view commit);

}  // namespace qb::crafter::runners
