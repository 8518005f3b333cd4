// Classic branch protection: the sweep that reads each kept branch's
// protection under the protection retry policy and one shared budget, the
// classification of branches whose protection could not be read (one
// document entry per kind of failure, naming the branches), and the rules a
// protection answer becomes.
//
//   auto sweep = TRY(RetrieveBranchProtection(ctx, client, logger, owner, repo, branches));
//   MapBranchProtectionToRepo(doc_repo, sweep.response);
//   sweep.failures.Record(collector);
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runnerctx/fetcher/document.h"
#include "runnerctx/fetcher/errors.h"
#include "runnerctx/github/client.h"
#include "runnerctx/github/records.h"

namespace qb::runnerctx::github {

// What a token needs to read a repository's protection and rulesets.
inline constexpr const char* kTokenHint =
    "Token requires the 'administration' and 'contents' repository permissions set to at least "
    "'read' for the selected repository, and the 'members' organization permission set to 'read' "
    "to gather team names and team members. GitHub returns ruleset bypass actors only when "
    "'administration' is 'read and write'";

enum class BranchProtectionOutcome {
  kNotProtected = 0,
  kPermissionDenied = 1,
  kPlanUnavailable = 2,
  kAuthenticationFailed = 3,
  kFetchFailed = 4,
};

BranchProtectionOutcome ClassifyBranchProtectionError(const base::Error& err);
bool IsPlanUnavailable(const base::Error& err);
// The APIError's message when it has one, else the error's text.
std::string APIErrorMessage(const base::Error& err);

struct BranchProtectionResponse {
  std::vector<Branch> branches;
  std::map<std::string, BranchProtection> protections;
};

struct BranchProtectionFailures {
  size_t total = 0;
  std::map<BranchProtectionOutcome, std::vector<std::string>> branches;
  std::map<BranchProtectionOutcome, base::Error> first_err;

  // "7 of 9 branches (a, b, c, d, e and 2 more)".
  std::string Describe(const std::vector<std::string>& names) const;
  void Record(fetcher::PermissionErrorCollector& c) const;
};

struct BranchProtectionSweep {
  BranchProtectionResponse response;
  BranchProtectionFailures failures;
};

// Fails only on a missing owner or repository or an ended context.
base::Result<BranchProtectionSweep> RetrieveBranchProtection(
    const base::Context& ctx, Client& client, const base::Logger& logger, const std::string& owner,
    const std::string& repo, const std::vector<Branch>& branches);

void MapBranchProtectionToRepo(fetcher::Repo& repo, const BranchProtectionResponse& resp);
std::vector<fetcher::Rule> MapBranchProtectionToRules(const BranchProtection& p);
std::vector<fetcher::BypassConfiguration> ExtractBypassAllowances(
    const std::optional<BypassPullRequestAllowances>& a);

}  // namespace qb::runnerctx::github
