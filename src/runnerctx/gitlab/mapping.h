// GitLab's pattern-based protection resolved onto each branch and tag read:
// protected-branch patterns merged into one effective protection, approval
// rules that apply to the branch, push rules and project merge settings,
// protected-tag rules, and project members and contributors as users. Pure
// functions of the document repository; no requests, no failures.
//
//   MapGitLabProtectionToRepo(repo, &protection);
//   MapContributorsToRepo(repo, &contributors);
#pragma once

#include <optional>
#include <string>

#include "runnerctx/fetcher/document.h"
#include "runnerctx/gitlab/fetcher.h"

namespace qb::runnerctx::gitlab {

// GitLab's wildcard: "*" is any run of characters, "/" included.
bool MatchBranchAgainstProtectedPattern(const std::string& name, const std::string& pattern);

std::optional<ProtectedBranch> EffectiveProtectedBranch(const std::string& branch,
                                                        const std::vector<ProtectedBranch>& all);

void MapGitLabProtectionToRepo(fetcher::Repo& repo, const ProtectionResponse* resp);
void MapContributorsToRepo(fetcher::Repo& repo, const ContributorsResponse* resp);

}  // namespace qb::runnerctx::gitlab
