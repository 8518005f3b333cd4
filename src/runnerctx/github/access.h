// Who has access to a GitHub repository (collaborators, teams with their
// members, custom repository roles) as the "repository_access" setting, and
// the naming of ruleset bypass actors through `ActorCache`, one per fetch,
// so that each team list, integration and enterprise role is asked for once.
//
//   ActorCache cache;
//   EnrichBypassActor(ctx, client, cache, "octo", "", actor, entry);
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runnerctx/fetcher/document.h"
#include "runnerctx/github/client.h"
#include "runnerctx/github/records.h"
#include "runnerctx/github/rulesets.h"

namespace qb::runnerctx::github {

class ActorCache {
 public:
  base::Result<Team> GetOrFetchTeam(const base::Context& ctx, Client& client,
                                    const std::string& org, int64_t id);
  base::Result<Team> GetOrFetchEnterpriseTeam(const base::Context& ctx, Client& client,
                                              const std::string& enterprise, int64_t id);
  base::Result<Integration> GetOrFetchIntegration(const base::Context& ctx, Client& client,
                                                  int64_t id);
  base::Result<EnterpriseRole> GetOrFetchEnterpriseRole(const base::Context& ctx, Client& client,
                                                        const std::string& slug, int64_t id);

 private:
  std::mutex mu_;
  std::map<int64_t, Team> teams_;
  std::map<int64_t, Team> enterprise_teams_;
  std::map<int64_t, Integration> integrations_;
  std::map<int64_t, EnterpriseRole> enterprise_role_;
  bool teams_fetched_ = false;
  bool enterprise_teams_fetched_ = false;
};

// Fills the name, login and metadata of `entry`; never fails.
void EnrichBypassActor(const base::Context& ctx, Client& client, ActorCache& cache,
                       const std::string& owner, const std::string& enterprise,
                       const BypassActor& actor, fetcher::BypassConfiguration& entry);

struct RepositoryAccessResponse {
  std::vector<Collaborator> collaborators;
  std::vector<RepositoryTeam> teams;
  std::vector<CustomRepositoryRole> custom_roles;
};

base::Result<RepositoryAccessResponse> RetrieveRepositoryAccess(
    const base::Context& ctx, Client& client, const base::Logger& logger, const std::string& owner,
    const std::string& enterprise, const std::string& repo);

void MapRepositoryAccessToRepoSettings(fetcher::Repo& repo,
                                       const std::optional<RepositoryAccessResponse>& access);

std::string GetEffectiveRole(const std::vector<CustomRepositoryRole>& roles, const Collaborator& c);

}  // namespace qb::runnerctx::github
