#include "runnerctx/github/access.h"

#include <fmt/format.h>

namespace qb::runnerctx::github {

namespace {

bool StandardRole(const std::string& r) {
  for (const char* s : {"admin", "maintain", "write", "push", "triage", "read", "pull", "none"})
    if (r == s) return true;
  return false;
}

std::string Expand(const CustomRepositoryRole& r) {
  if (r.permissions.empty()) return r.base_role;
  std::string s = r.base_role + " + ";
  for (size_t i = 0; i < r.permissions.size(); ++i) s += (i ? ", " : "") + r.permissions[i];
  return s;
}

const CustomRepositoryRole* FindRole(const std::vector<CustomRepositoryRole>& roles,
                                     const std::string& name) {
  for (const auto& r : roles)
    if (r.name == name) return &r;
  return nullptr;
}

std::string TeamRole(const std::vector<CustomRepositoryRole>& roles, const RepositoryTeam& t) {
  if (t.permission.empty()) return "unknown";
  if (StandardRole(t.permission)) return t.permission;
  if (const auto* r = FindRole(roles, t.permission)) return Expand(*r);
  return t.permission;
}

}  // namespace

std::string GetEffectiveRole(const std::vector<CustomRepositoryRole>& roles,
                             const Collaborator& c) {
  if (!c.role_name.empty()) {
    if (StandardRole(c.role_name)) return c.role_name;
    if (const auto* r = FindRole(roles, c.role_name)) return Expand(*r);
    return c.role_name;
  }
  if (c.permissions.admin) return "admin";
  if (c.permissions.maintain) return "maintain";
  if (c.permissions.push) return "write";
  if (c.permissions.triage) return "triage";
  if (c.permissions.pull) return "read";
  return "none";
}

base::Result<Team> ActorCache::GetOrFetchTeam(const base::Context& ctx, Client& client,
                                              const std::string& org, int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!teams_fetched_) {
    auto teams = client.GetAllTeams(ctx, org);
    if (!teams)
      return base::Fail(base::Wrapf(teams.error(), "failed to fetch teams for org {}: {}", org));
    for (auto& t : *teams) teams_[t.id] = std::move(t);
    teams_fetched_ = true;
  }
  auto it = teams_.find(id);
  if (it == teams_.end()) return base::Failf("team with ID {} not found in org {}", id, org);
  return it->second;
}

base::Result<Team> ActorCache::GetOrFetchEnterpriseTeam(const base::Context& ctx, Client& client,
                                                        const std::string& enterprise, int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!enterprise_teams_fetched_) {
    auto teams = client.GetAllEnterpriseTeams(ctx, enterprise);
    if (!teams)
      return base::Fail(
          base::Wrapf(teams.error(), "failed to fetch enterprise teams for {}: {}", enterprise));
    for (auto& t : *teams) enterprise_teams_[t.id] = std::move(t);
    enterprise_teams_fetched_ = true;
  }
  auto it = enterprise_teams_.find(id);
  if (it == enterprise_teams_.end())
    return base::Failf("enterprise team with ID {} not found in enterprise {}", id, enterprise);
  return it->second;
}

base::Result<Integration> ActorCache::GetOrFetchIntegration(const base::Context& ctx,
                                                            Client& client, int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = integrations_.find(id); it != integrations_.end()) return it->second;
  auto in = TRY(client.GetIntegration(ctx, id));
  integrations_[id] = in;
  return in;
}

base::Result<EnterpriseRole> ActorCache::GetOrFetchEnterpriseRole(const base::Context& ctx,
                                                                  Client& client,
                                                                  const std::string& slug,
                                                                  int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = enterprise_role_.find(id); it != enterprise_role_.end()) return it->second;
  auto role = TRY(client.GetEnterpriseRole(ctx, slug, id));
  enterprise_role_[id] = role;
  return role;
}

void EnrichBypassActor(const base::Context& ctx, Client& client, ActorCache& cache,
                       const std::string& owner, const std::string& enterprise,
                       const BypassActor& actor, fetcher::BypassConfiguration& e) {
  const std::string& type = actor.actor_type;
  bool looked_up = type == "Team" || type == "Integration" || type == "BusinessTeam" ||
                   type == "EnterpriseRole" || type == "RepositoryRole";
  if (looked_up && !actor.actor_id) return;
  if (type == "Team") {
    int64_t id = *actor.actor_id;
    auto t = cache.GetOrFetchTeam(ctx, client, owner, id);
    if (t) {
      e.actor_name = t->name;
      e.actor_login = t->slug;
      e.actor_metadata["team_privacy"] = t->privacy;
    } else {
      e.actor_name = fmt::format("Team #{}", id);
      e.actor_metadata["fetch_failed"] = "true";
      e.actor_metadata["error"] = t.error().Message();
    }
  } else if (type == "Integration") {
    int64_t id = *actor.actor_id;
    auto in = cache.GetOrFetchIntegration(ctx, client, id);
    if (in) {
      e.actor_name = in->name;
      e.actor_login = in->slug;
      if (!in->target_type.empty()) e.actor_metadata["integration_type"] = in->target_type;
    } else {
      e.actor_name = fmt::format("Integration #{}", id);
      e.actor_metadata["fetch_failed"] = "true";
      e.actor_metadata["error"] = in.error().Message();
    }
  } else if (type == "BusinessTeam") {
    int64_t id = *actor.actor_id;
    base::Result<Team> t = base::Fail("not looked up");
    if (!enterprise.empty()) t = cache.GetOrFetchEnterpriseTeam(ctx, client, enterprise, id);
    if (!t) t = cache.GetOrFetchTeam(ctx, client, owner, id);
    if (t) {
      e.actor_name = t->name;
      e.actor_login = t->slug;
      e.actor_metadata["team_privacy"] = t->privacy;
      e.actor_metadata["team_type"] = "enterprise";
    } else {
      e.actor_name = fmt::format("BusinessTeam #{}", id);
      e.actor_metadata["enrichment_failed"] = "true";
      e.actor_metadata["note"] =
          enterprise.empty()
              ? "Enterprise team not found in organization teams. Set GITHUB_ENTERPRISE "
                "environment variable to fetch from enterprise API."
              : "Enterprise team not found in either enterprise or organization teams.";
    }
  } else if (type == "EnterpriseRole") {
    int64_t id = *actor.actor_id;
    auto r =
        cache.GetOrFetchEnterpriseRole(ctx, client, enterprise.empty() ? owner : enterprise, id);
    if (r) {
      e.actor_name = r->name;
      e.actor_metadata["role_id"] = std::to_string(r->id);
      if (r->description && !r->description->empty())
        e.actor_metadata["description"] = *r->description;
      if (!r->permissions.empty()) {
        std::string joined;
        for (size_t i = 0; i < r->permissions.size(); ++i)
          joined += (i ? "," : "") + r->permissions[i];
        e.actor_metadata["permissions"] = joined;
      }
    } else {
      e.actor_name = fmt::format("EnterpriseRole #{}", id);
      e.actor_metadata["enrichment_failed"] = "true";
      e.actor_metadata["note"] =
          enterprise.empty()
              ? "Unable to fetch enterprise role details. Set GITHUB_ENTERPRISE environment "
                "variable if org != enterprise slug."
              : "Unable to fetch enterprise role details. Check token permissions (requires "
                "read:enterprise scope).";
    }
  } else if (type == "RepositoryRole") {
    switch (*actor.actor_id) {
      case 2:
        e.actor_name = "Maintain";
        break;
      case 4:
        e.actor_name = "Write";
        break;
      case 5:
        e.actor_name = "Repository Admin";
        break;
      default:
        break;
    }
  } else if (type == "OrganizationAdmin") {
    e.actor_name = "Organization Admin";
  } else if (actor.actor_id) {
    e.actor_name = fmt::format("{} #{}", type, *actor.actor_id);
  } else {
    e.actor_name = type;
  }
}

base::Result<RepositoryAccessResponse> RetrieveRepositoryAccess(
    const base::Context& ctx, Client& client, const base::Logger& logger, const std::string& owner,
    const std::string& enterprise, const std::string& repo) {
  if (owner.empty() || repo.empty())
    return base::Fail("missing required parameters: org and repo are required");
  logger.Info("fetching repository access information", {{"org", owner}, {"repo", repo}});
  auto permission = [](const base::Error& e) {
    const auto* api = fetcher::AsAPIError(e);
    return api && api->type == fetcher::ErrorType::kPermission;
  };
  RepositoryAccessResponse out;
  auto collabs = client.GetRepositoryCollaborators(ctx, owner, repo);
  if (!collabs) {
    if (permission(collabs.error())) return base::Fail(collabs.error());
    return base::Fail(base::Wrap("failed to get collaborators", collabs.error()));
  }
  out.collaborators = std::move(*collabs);
  logger.Info("fetched collaborators",
              {{"org", owner},
               {"repo", repo},
               {"count", static_cast<long long>(out.collaborators.size())}});
  auto teams = client.GetRepositoryTeams(ctx, owner, repo);
  if (!teams) {
    if (permission(teams.error())) return base::Fail(teams.error());
    return base::Fail(base::Wrap("failed to get repository teams", teams.error()));
  }
  out.teams = std::move(*teams);
  for (auto& team : out.teams) {
    if (team.slug.rfind("ent:", 0) == 0) {
      if (enterprise.empty()) {
        logger.Warn("enterprise team detected but GITHUB_ENTERPRISE not set, skipping member fetch",
                    {{"team", team.slug}});
        continue;
      }
      auto members = client.GetEnterpriseTeamMembers(ctx, enterprise, team.slug.substr(4));
      if (!members) {
        logger.Warn(
            "failed to fetch enterprise team members, continuing without members for this team",
            {{"error", members.error()}, {"team", team.slug}, {"enterprise", enterprise}});
        continue;
      }
      for (const auto& m : *members) team.members.push_back(m.login);
    } else {
      auto members = client.GetTeamMembers(ctx, owner, team.slug);
      if (!members) {
        logger.Warn("failed to fetch team members, continuing without members for this team",
                    {{"error", members.error()}, {"team", team.slug}});
        continue;
      }
      for (const auto& m : *members) team.members.push_back(m.login);
    }
  }
  logger.Info("retrieved repository access information",
              {{"org", owner},
               {"repo", repo},
               {"collaborators", static_cast<long long>(out.collaborators.size())},
               {"teams", static_cast<long long>(out.teams.size())}});
  out.custom_roles = client.GetCustomRepositoryRoles(ctx, owner);
  logger.Info("fetched custom repository roles",
              {{"org", owner}, {"custom_roles", static_cast<long long>(out.custom_roles.size())}});
  return out;
}

void MapRepositoryAccessToRepoSettings(fetcher::Repo& repo,
                                       const std::optional<RepositoryAccessResponse>& access) {
  if (!access) return;
  fetcher::Setting s{"repository_access", "configured", {}};
  for (const auto& c : access->collaborators)
    s.context.push_back(
        fetcher::Ctx("collaborator:" + c.login, GetEffectiveRole(access->custom_roles, c)));
  for (const auto& t : access->teams) {
    auto entry = fetcher::Ctx("team:" + t.slug, TeamRole(access->custom_roles, t));
    entry.members = t.members;
    s.context.push_back(std::move(entry));
  }
  repo.settings.push_back(std::move(s));
}

}  // namespace qb::runnerctx::github
