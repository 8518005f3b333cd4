// The GitLab project fetch: the project, its branches, protected branches
// and tags, tags, the plan (tier) probe, approval settings and rules, push
// rules, on request members and contributors, and a Renovate configuration
// on the default branch, gathered into one document repository. Plan limits
// and permission problems become entries of the document; only other
// failures end the fetch.
//
//   auto f = TRY(gitlab::NewFetcher(token, "", false, logger));
//   auto [repo, err] = f->FetchRepo(ctx, "group", "group/project", false, {}, {});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runnerctx/fetcher/document.h"
#include "runnerctx/gitlab/client.h"
#include "runnerctx/http.h"

namespace qb::runnerctx::gitlab {

using Patterns = std::optional<std::vector<std::string>>;

// What one project's protection read gathers.
struct ProtectionResponse {
  Project project;
  std::vector<Branch> branches;
  std::vector<ProtectedBranch> protected_branches;
  std::vector<ProtectedTag> protected_tags;
  std::vector<Tag> tags;
  std::optional<ProjectApprovalConfiguration> approval_configuration;
  std::optional<PushRules> push_rules;
};

struct ContributorsResponse {
  std::vector<ProjectMember> members;
  std::vector<Contributor> contributors;
};

// GitLab's pattern test for the user's --branches/--tags filters.
bool MatchBranchAgainstPattern(const std::string& pattern, const std::string& name);

class Fetcher {
 public:
  Fetcher(std::unique_ptr<Client> client, base::Logger logger);
  void SetWaits(SleepFunc sleep, Clock clock);

  fetcher::FetchResult FetchRepo(const base::Context& ctx, const std::string& ns,
                                 const std::string& project_id, bool fetch_contributors,
                                 const Patterns& branch_patterns, const Patterns& tag_patterns);

 private:
  std::unique_ptr<Client> client_;
  base::Logger logger_;
};

// Fails with "creating client: %w" when the client cannot be built.
base::Result<std::unique_ptr<Fetcher>> NewFetcher(const std::string& token,
                                                  const std::string& api_url, bool insecure,
                                                  const base::Logger& logger);

}  // namespace qb::runnerctx::gitlab
