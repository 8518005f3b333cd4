#include "runnerctx/github/fetcher.h"

#include <fmt/format.h>

#include <set>

#include "base/gotext.h"
#include "runnerctx/github/access.h"
#include "runnerctx/github/protection.h"
#include "runnerctx/github/rulesets.h"

namespace qb::runnerctx::github {

using fetcher::PermissionError;
using fetcher::PermissionErrorCollector;

namespace {

constexpr const char* kHint = kTokenHint;

struct Entry {
  const char* code;
  const char* subject;
  const char* hint;
  const char* resource;
  std::string Message() const { return fmt::format("{}. {}", subject, hint); }
};

const Entry kBranches{"PERMISSION_BRANCHES", "Insufficient permissions to access branch protection",
                      kHint, "branch protection"};
const Entry kTags{"PERMISSION_TAGS", "Insufficient permissions to access tags", kHint, "tags"};
const Entry kRulesets{"PERMISSION_RULESETS", "Insufficient permissions to access rulesets", kHint,
                      "rulesets"};
const Entry kProtection{"PERMISSION_BRANCH_PROTECTION",
                        "Insufficient permissions to access branch protection", kHint,
                        "branch protection"};
const Entry kAccess{"PERMISSION_ACCESS",
                    "Insufficient permissions to access repository collaborators and teams",
                    "Token requires 'read:org' and 'repo' scopes. User must have "
                    "write/maintain/admin access on the repository and be a member of the "
                    "organization",
                    "repository access"};
const Entry kSecurity{"PERMISSION_SECURITY_ANALYSIS",
                      "Insufficient permissions to access security analysis settings", kHint,
                      "security analysis"};
const Entry kImmutable{"PERMISSION_IMMUTABLE_RELEASES",
                       "Insufficient permissions to access immutable releases settings", kHint,
                       "immutable releases"};
const Entry kContributors{"PERMISSION_CONTRIBUTORS",
                          "Insufficient permissions to access contributors", kHint, "contributors"};

class StaticTokenSource : public TokenSource {
 public:
  explicit StaticTokenSource(std::string t) : token_(std::move(t)) {}
  base::Result<std::string> TokenFor(const base::Context&, PermissionScope) override {
    return token_;
  }

 private:
  std::string token_;
};

bool IsPermission(const base::Error& e) {
  const auto* api = fetcher::AsAPIError(e);
  return api && api->type == fetcher::ErrorType::kPermission;
}
bool IsNotFound(const base::Error& e) {
  const auto* api = fetcher::AsAPIError(e);
  return api && api->type == fetcher::ErrorType::kNotFound;
}

// Clients by permission scope, each token asked for once per fetch.
class ClientCache {
 public:
  ClientCache(TokenSource& tokens, std::string api_url, bool insecure, base::Logger logger,
              SleepFunc sleep, Clock clock)
      : tokens_(tokens),
        api_url_(std::move(api_url)),
        insecure_(insecure),
        logger_(std::move(logger)),
        sleep_(std::move(sleep)),
        clock_(std::move(clock)) {}

  base::Result<Client*> For(const base::Context& ctx, PermissionScope scope) {
    auto it = cache_.find(scope);
    if (it == cache_.end()) {
      Slot slot;
      auto tok = tokens_.TokenFor(ctx, scope);
      if (!tok) {
        slot.error = tok.error();
      } else {
        slot.client = std::make_unique<Client>(*tok, api_url_, insecure_, logger_);
        slot.client->sleep = sleep_;
        slot.client->clock = clock_;
      }
      it = cache_.emplace(scope, std::move(slot)).first;
    }
    if (it->second.error) return base::Fail(*it->second.error);
    return it->second.client.get();
  }

 private:
  struct Slot {
    std::unique_ptr<Client> client;
    std::optional<base::Error> error;
  };
  TokenSource& tokens_;
  std::string api_url_;
  bool insecure_;
  base::Logger logger_;
  SleepFunc sleep_;
  Clock clock_;
  std::map<PermissionScope, Slot> cache_;
};

struct RulesetsOutcome {
  std::vector<RepositoryRuleset> rulesets;
  std::optional<base::Error> error;
};

RulesetsOutcome RetrieveRulesets(const base::Context& ctx, Client& client,
                                 const base::Logger& logger, const std::string& owner,
                                 const std::string& repo) {
  if (owner.empty() || repo.empty())
    return {{}, base::Error::New("missing required parameters: org, and repo are required")};
  logger.Info("fetching repository rulesets");
  auto list = client.GetRepositoryRulesets(ctx, owner, repo);
  if (!list) {
    if (IsPermission(list.error())) return {{}, list.error()};
    if (IsNotFound(list.error())) return {};
    return {{}, base::Wrap("failed to get repository rulesets", list.error())};
  }
  RulesetsOutcome out;
  for (const auto& raw : *list) {
    auto rs = DecodeRuleset(raw);
    if (!rs)
      return {{},
              base::Wrap("failed to get repository rulesets",
                         base::Wrap("failed to decode accumulated results", rs.error()))};
    out.rulesets.push_back(std::move(*rs));
  }
  if (out.rulesets.empty()) return out;
  logger.Info("fetched rulesets, retrieving details",
              {{"count", static_cast<long long>(out.rulesets.size())}});
  for (auto& rs : out.rulesets) {
    auto details = client.GetRepositoryRulesetDetails(ctx, owner, repo, rs.id);
    if (!details) continue;
    auto decoded = DecodeRuleset(*details);
    if (decoded) rs = std::move(*decoded);
  }
  logger.Info("retrieved ruleset details",
              {{"count", static_cast<long long>(out.rulesets.size())}});
  return out;
}

base::Result<std::optional<SecurityAndAnalysis>> RetrieveSecurityAnalysis(
    const base::Context& ctx, Client& client, const base::Logger& logger, const std::string& owner,
    const std::string& repo) {
  if (owner.empty() || repo.empty())
    return base::Fail("missing required parameters: org and repo are required");
  logger.Info("fetching security analysis settings");
  auto info = client.GetRepositoryInfo(ctx, owner, repo);
  if (!info) {
    if (IsPermission(info.error())) return base::Fail(info.error());
    return base::Fail(base::Wrap("failed to get repository info", info.error()));
  }
  if (info->security_and_analysis) {
    logger.Info("fetched security analysis settings");
    return info->security_and_analysis;
  }
  logger.Info("no security analysis settings found");
  return std::optional<SecurityAndAnalysis>();
}

void MapSecurityAnalysisToSettings(fetcher::Repo& repo,
                                   const std::optional<SecurityAndAnalysis>& sa) {
  if (!sa) return;
  for (const auto& [feature, status] : sa->features) repo.settings.push_back({feature, status, {}});
  bool enabled = sa->Status("dependabot_security_updates") == std::optional<std::string>("enabled");
  fetcher::Setting s{"patch_management_configured",
                     enabled ? "enabled" : "disabled",
                     {fetcher::Ctx("tool", "dependabot")}};
  if (enabled) s.context.push_back(fetcher::Ctx("source", "security_and_analysis"));
  repo.settings.push_back(std::move(s));
}

base::Result<std::optional<ImmutableReleasesSettings>> RetrieveImmutableReleases(
    const base::Context& ctx, Client& client, const base::Logger& logger, const std::string& owner,
    const std::string& repo) {
  if (owner.empty() || repo.empty())
    return base::Fail("missing required parameters: org and repo are required");
  logger.Info("fetching immutable releases settings");
  auto s = client.GetImmutableReleasesSettings(ctx, owner, repo);
  if (!s) {
    if (IsPermission(s.error())) return base::Fail(s.error());
    if (IsNotFound(s.error())) return std::optional<ImmutableReleasesSettings>();
    return base::Fail(base::Wrap("failed to get immutable releases settings", s.error()));
  }
  logger.Info("fetched immutable releases settings", {{"enabled", s->enabled}});
  return std::optional<ImmutableReleasesSettings>(*s);
}

void MapImmutableReleasesToSettings(fetcher::Repo& repo,
                                    const std::optional<ImmutableReleasesSettings>& s) {
  if (!s) return;
  fetcher::Setting setting{"immutable_releases", s->enabled ? "enabled" : "disabled", {}};
  if (s->enforced_by_owner) setting.context.push_back(fetcher::Ctx("enforced_by_owner", "true"));
  repo.settings.push_back(std::move(setting));
}

struct ContributorsResponse {
  std::vector<Contributor> contributors;
  std::vector<SimpleUser> members_without_2fa;
};

base::Result<ContributorsResponse> RetrieveContributors(const base::Context& ctx, Client& contents,
                                                        Client* org_members,
                                                        const base::Logger& logger,
                                                        const std::string& owner,
                                                        const std::string& repo) {
  if (owner.empty() || repo.empty())
    return base::Fail("missing required parameters: org, and repo are required");
  logger.Info("fetching contributors");
  auto list = contents.GetContributors(ctx, owner, repo);
  if (!list) {
    if (IsPermission(list.error())) return base::Fail(list.error());
    return base::Fail(base::Wrap("failed to get contributors", list.error()));
  }
  logger.Info("fetched contributors", {{"count", static_cast<long long>(list->size())}});
  ContributorsResponse out;
  out.contributors = std::move(*list);
  if (org_members)
    out.members_without_2fa = org_members->GetOrganizationMembersWithout2FA(ctx, owner);
  logger.Info("retrieved contributor information",
              {{"contributors", static_cast<long long>(out.contributors.size())},
               {"without_2fa", static_cast<long long>(out.members_without_2fa.size())}});
  return out;
}

std::string ContributorAuthenticationStatus(const Contributor& c, bool no_2fa) {
  if (c.site_admin) return no_2fa ? "admin_verified_no_2fa" : "admin_verified_with_2fa";
  if (c.type == "User" && c.contributions > 0)
    return no_2fa ? "github_verified_no_2fa" : "github_verified_with_2fa";
  if (c.type == "Bot") return "bot_verified";
  return "unverified";
}

void MapContributorsToRepo(fetcher::Repo& repo, const ContributorsResponse& resp) {
  if (resp.contributors.empty()) return;
  std::set<std::string> known;
  for (const auto& u : repo.users) known.insert(u.id);
  std::set<int64_t> no_2fa;
  for (const auto& u : resp.members_without_2fa) no_2fa.insert(u.id);
  using fetcher::Ctx;
  for (const auto& c : resp.contributors) {
    std::string id = std::to_string(c.id);
    if (known.count(id)) continue;
    bool without = no_2fa.count(c.id) > 0;
    fetcher::User u;
    u.id = id;
    u.name = c.login;
    u.roles = {"contributor"};
    if (c.type == "User" && c.contributions > 0) u.roles.push_back("code_author");
    if (c.site_admin) u.roles.push_back("admin");
    u.settings.push_back(
        {"contributor_verified",
         "true",
         {Ctx("contributions", std::to_string(c.contributions)), Ctx("account_type", c.type),
          Ctx("strong_authentication_verified", ContributorAuthenticationStatus(c, without)),
          Ctx("site_admin", fetcher::BoolText(c.site_admin)),
          Ctx("two_factor_enabled", without ? "false" : "true")}});
    repo.users.push_back(std::move(u));
    known.insert(id);
  }
}

}  // namespace

std::string ScopeText(PermissionScope s) {
  switch (s) {
    case PermissionScope::kRepoContents:
      return "repo-contents";
    case PermissionScope::kRepoAdmin:
      return "repo-admin";
    case PermissionScope::kOrgMembers:
      return "org-members";
  }
  return "unknown";
}

std::shared_ptr<TokenSource> NewStaticTokenSource(std::string token) {
  return std::make_shared<StaticTokenSource>(std::move(token));
}

std::vector<std::string> FilterNamesByPatterns(const std::vector<std::string>& names,
                                               const Patterns& patterns) {
  if (!patterns) return names;
  std::vector<std::string> out;
  for (const auto& n : names) {
    for (const auto& p : *patterns) {
      if (MatchBranchAgainstPattern(p, n)) {
        out.push_back(n);
        break;
      }
    }
  }
  return out;
}

Fetcher::Fetcher(std::shared_ptr<TokenSource> tokens, std::string api_url, bool insecure,
                 base::Logger logger, SleepFunc sleep)
    : tokens_(std::move(tokens)),
      api_url_(std::move(api_url)),
      insecure_(insecure),
      logger_(std::move(logger)),
      sleep_(sleep ? std::move(sleep) : SleepFunc(SleepContext)) {}

FetchResult Fetcher::FetchRepo(const base::Context& ctx, const std::string& owner,
                               const std::string& enterprise, const std::string& repo_name,
                               const Patterns& branch_patterns, const Patterns& tag_patterns,
                               bool fetch_contributors) {
  logger_.Info("fetching repository data",
               {{"org", owner}, {"repo", repo_name}, {"fetch_contributors", fetch_contributors}});
  fetcher::Repo repo;
  repo.owner = owner;
  repo.repository = repo_name;
  PermissionErrorCollector collector;
  ActorCache actors;
  ClientCache clients(*tokens_, api_url_, insecure_, logger_, sleep_, clock);
  const base::LogFields where = {{"org", owner}, {"repo", repo_name}};

  auto handle = [&](const std::optional<base::Error>& err, const Entry& e,
                    const char* fatal_log) -> std::optional<base::Error> {
    auto st = collector.HandleError(err, e.code, e.resource, e.Message());
    if (st) return std::nullopt;
    base::LogFields f = where;
    f.emplace_back("error", st.error());
    logger_.Error(fatal_log, f);
    return st.error();
  };
  auto fatal = [](base::Error e) { return FetchResult{std::nullopt, std::move(e)}; };
  auto record_scope_error = [&](PermissionScope scope, const base::Error& err,
                                std::initializer_list<const Entry*> entries) {
    logger_.Warn(
        "could not mint token for scope; recording resources as permission-denied",
        {{"error", err}, {"org", owner}, {"repo", repo_name}, {"scope", ScopeText(scope)}});
    for (const Entry* e : entries) collector.Append({e->code, e->Message(), err.Message()});
  };

  // Branches and tags.
  std::vector<Branch> kept_branches;
  auto contents = clients.For(ctx, PermissionScope::kRepoContents);
  if (!contents) {
    record_scope_error(PermissionScope::kRepoContents, contents.error(), {&kBranches, &kTags});
  } else {
    Client& c = **contents;
    auto branches = c.GetBranches(ctx, owner, repo_name);
    if (auto e = handle(branches ? std::nullopt : std::optional(branches.error()), kBranches,
                        "failed to fetch branches"))
      return fatal(*e);
    if (branches) {
      logger_.Info("fetched all branches",
                   {{"branch_count", static_cast<long long>(branches->size())}});
      if (branch_patterns) {
        for (auto& b : *branches)
          for (const auto& p : *branch_patterns)
            if (MatchBranchAgainstPattern(p, b.name)) {
              kept_branches.push_back(b);
              break;
            }
        logger_.Info("filtered branches by patterns",
                     {{"filtered_count", static_cast<long long>(kept_branches.size())},
                      {"patterns", base::FormatList(*branch_patterns)}});
      } else {
        kept_branches = std::move(*branches);
      }
      for (const auto& b : kept_branches) repo.branches.push_back({b.name, {}, {}, {}});
    }
    auto tags = c.GetTags(ctx, owner, repo_name);
    if (auto e = handle(tags ? std::nullopt : std::optional(tags.error()), kTags,
                        "failed to fetch tags"))
      return fatal(*e);
    if (tags) {
      logger_.Info("fetched all tags", {{"tag_count", static_cast<long long>(tags->size())}});
      std::vector<std::string> names;
      for (const auto& t : *tags) names.push_back(t.name);
      names = FilterNamesByPatterns(names, tag_patterns);
      if (tag_patterns)
        logger_.Info("filtered tags by patterns",
                     {{"filtered_count", static_cast<long long>(names.size())},
                      {"patterns", base::FormatList(*tag_patterns)}});
      for (auto& n : names) repo.tags.push_back({std::move(n), {}});
    }
  }

  // What needs administration rights.
  auto admin = clients.For(ctx, PermissionScope::kRepoAdmin);
  if (!admin) {
    record_scope_error(PermissionScope::kRepoAdmin, admin.error(),
                       {&kRulesets, &kBranches, &kAccess, &kSecurity, &kImmutable});
  } else {
    Client& c = **admin;
    RulesetsOutcome rulesets = RetrieveRulesets(ctx, c, logger_, owner, repo_name);
    if (rulesets.error && IsPlanUnavailable(*rulesets.error)) {
      collector.Append({"PLAN_UNAVAILABLE_RULESETS",
                        fmt::format("{}. {}. GitHub answered: {}",
                                    "Rulesets are not available on this repository's GitHub plan",
                                    "Upgrade to GitHub Pro, Team or Enterprise, or make the "
                                    "repository public",
                                    APIErrorMessage(*rulesets.error)),
                        rulesets.error->Message()});
    } else if (auto e = handle(rulesets.error, kRulesets, "failed to fetch repository data")) {
      return fatal(*e);
    }
    if (!rulesets.error) {
      std::string default_branch;
      auto info = c.GetRepositoryInfo(ctx, owner, repo_name);
      if (!info)
        logger_.Warn("could not resolve default branch; ~DEFAULT_BRANCH rulesets will be skipped",
                     {{"error", info.error()}});
      else
        default_branch = info->default_branch;
      MapRepositoryRulesetToRepo(ctx, c, actors, owner, enterprise, repo, rulesets.rulesets,
                                 default_branch);
    }

    auto sweep = RetrieveBranchProtection(ctx, c, logger_, owner, repo_name, kept_branches);
    if (!sweep) {
      if (auto e = handle(sweep.error(), kProtection, "failed to fetch repository data"))
        return fatal(*e);
    } else {
      MapBranchProtectionToRepo(repo, sweep->response);
      sweep->failures.Record(collector);
    }

    auto access = RetrieveRepositoryAccess(ctx, c, logger_, owner, enterprise, repo_name);
    if (auto e = handle(access ? std::nullopt : std::optional(access.error()), kAccess,
                        "failed to fetch repository data"))
      return fatal(*e);
    if (access) MapRepositoryAccessToRepoSettings(repo, *access);

    auto security = RetrieveSecurityAnalysis(ctx, c, logger_, owner, repo_name);
    if (auto e = handle(security ? std::nullopt : std::optional(security.error()), kSecurity,
                        "failed to fetch security analysis settings"))
      return fatal(*e);
    if (security) MapSecurityAnalysisToSettings(repo, *security);

    auto immutable = RetrieveImmutableReleases(ctx, c, logger_, owner, repo_name);
    if (auto e = handle(immutable ? std::nullopt : std::optional(immutable.error()), kImmutable,
                        "failed to fetch immutable releases settings"))
      return fatal(*e);
    if (immutable) MapImmutableReleasesToSettings(repo, *immutable);
  }

  if (fetch_contributors) {
    if (!contents) {
      collector.Append({kContributors.code, kContributors.Message(), contents.error().Message()});
    } else {
      auto members = clients.For(ctx, PermissionScope::kOrgMembers);
      Client* org_client = members ? *members : nullptr;
      auto contributors =
          RetrieveContributors(ctx, **contents, org_client, logger_, owner, repo_name);
      if (auto e = handle(contributors ? std::nullopt : std::optional(contributors.error()),
                          kContributors, "failed to fetch repository data"))
        return fatal(*e);
      if (contributors) MapContributorsToRepo(repo, *contributors);
    }
  }

  if (auto partial = collector.Partial()) return FetchResult{std::move(repo), std::move(*partial)};
  logger_.Info("repository fetch complete",
               {{"org", owner},
                {"repo", repo_name},
                {"branches", static_cast<long long>(repo.branches.size())},
                {"tags", static_cast<long long>(repo.tags.size())},
                {"users", static_cast<long long>(repo.users.size())}});
  return FetchResult{std::move(repo), std::nullopt};
}

}  // namespace qb::runnerctx::github
