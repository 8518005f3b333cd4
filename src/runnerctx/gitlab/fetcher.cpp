#include "runnerctx/gitlab/fetcher.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <set>

#include "base/gotext.h"
#include "runnerctx/gitlab/mapping.h"

namespace qb::runnerctx::gitlab {

using fetcher::PermissionErrorCollector;

namespace {

struct Entry {
  const char* code;
  const char* resource;
  const char* message;
};

const Entry kProject{"PERMISSION_PROJECTS", "project",
                     "Insufficient permissions to access project. The access token needs the "
                     "'read_api' scope and access to the project"};
const Entry kBranches{"PERMISSION_BRANCHES", "branches",
                      "Insufficient permissions to access branches. The access token needs the "
                      "'read_api' scope and at least the Reporter role on the project"};
const Entry kProtectedBranches{"PERMISSION_BRANCHES", "protected branches",
                               "Insufficient permissions to access protected branches. The access "
                               "token needs the 'read_api' scope and at least the Reporter role on "
                               "the project"};
const Entry kProtectedTags{"PERMISSION_TAGS", "protected tags",
                           "Insufficient permissions to access protected tags. The access token "
                           "needs the 'read_api' scope and at least the Maintainer role on the "
                           "project"};
const Entry kTags{"PERMISSION_TAGS", "tags",
                  "Insufficient permissions to access tags. The access token needs the "
                  "'read_api' scope and at least the Reporter role on the project"};
const Entry kApprovalConfig{"PERMISSION_APPROVALS", "approval configuration",
                            "Insufficient permissions to access approval configuration. The access "
                            "token needs the 'read_api' scope and at least the Maintainer role on "
                            "the project"};
const Entry kApprovalRules{"PERMISSION_APPROVALS", "approval rules",
                           "Insufficient permissions to access approval rules. The access token "
                           "needs the 'read_api' scope and at least the Maintainer role on the "
                           "project. Approval rules also require GitLab Premium or Ultimate"};
const Entry kPushRules{"PERMISSION_PUSH_RULES", "push rules",
                       "Insufficient permissions to access push rules. The access token needs the "
                       "'read_api' scope and at least the Maintainer role on the project. Push "
                       "rules also require GitLab Premium or Ultimate"};
const Entry kMembers{"PERMISSION_MEMBERS", "project members",
                     "Insufficient permissions to access project members. The access token needs "
                     "the 'read_api' scope and access to the project"};
const Entry kContributors{"PERMISSION_CONTRIBUTORS", "contributors",
                          "Insufficient permissions to access contributors. The access token needs "
                          "the 'read_api' scope and at least the Reporter role on the project"};
const Entry kRenovate{"PERMISSION_SECURITY_ANALYSIS", "renovate config",
                      "Insufficient permissions to access repository files. The access token needs "
                      "the 'read_api' scope and at least the Reporter role on the project"};

constexpr const char* kPlanApprovals =
    "Merge request approval settings are not available on this GitLab project: they need GitLab "
    "Premium or Ultimate. GitLab Free and GitLab CE do not enforce approval rules or reset "
    "approvals on push";
constexpr const char* kPlanCodeOwner =
    "Code owner approval is not available on this GitLab project: it needs GitLab Premium or "
    "Ultimate. GitLab Free saves the protected branch setting as off, and GitLab CE does not have "
    "it";
constexpr const char* kPlanUnprotect =
    "\"Allowed to unprotect\" is not available on this GitLab project: it needs GitLab Premium or "
    "Ultimate. GitLab Free saves the protected branch setting but lets every user with at least "
    "the Maintainer role unprotect the branch, and GitLab CE does not have it";
constexpr const char* kPlanPushRules =
    "Push rules are not available on this GitLab project: they need GitLab Premium or Ultimate. "
    "GitLab Free and GitLab CE do not enforce push rules such as reject unsigned commits";

template <class T>
std::optional<base::Error> ErrOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::string APIErrorMessage(const base::Error& e) {
  const auto* api = fetcher::AsAPIError(e);
  if (api && !api->message.empty()) return api->message;
  return e.Message();
}

template <class T>
std::vector<T> FilterByPatterns(std::vector<T> items, const Patterns& patterns) {
  if (!patterns) return items;
  std::vector<T> out;
  std::set<std::string> seen;
  for (auto& it : items) {
    for (const auto& p : *patterns) {
      if (MatchBranchAgainstPattern(p, it.name)) {
        if (seen.insert(it.name).second) out.push_back(std::move(it));
        break;
      }
    }
  }
  return out;
}

// One fetch's state: the collector, the tier and the project's identifier.
class Run {
 public:
  Run(Client& c, const base::Logger& l, const base::Context& context)
      : client(c), logger(l), ctx(context) {}

  Client& client;
  const base::Logger& logger;
  const base::Context& ctx;
  PermissionErrorCollector collector;
  int64_t id = 0;

  base::Status Handle(const std::optional<base::Error>& err, const Entry& e) {
    return collector.HandleError(err, e.code, e.resource, e.message);
  }

  std::string PlanOriginal() const {
    return fmt::format("GET /projects/{} has no {}", id, "approvals_before_merge");
  }
  void Plan(const char* code, const char* message) {
    collector.Append({code, message, PlanOriginal()});
  }

  // The approval and push-rule reads sort their failures themselves; the
  // result tells whether the plan lacks the routes, or the fatal error.
  base::Result<bool> Classify(const base::Error& err, const Entry& e, bool approvals) {
    if (auto ce = ctx.Err())
      return base::Fail(base::Wrapf(*ce, "error while retrieving {}: {}", e.resource));
    const auto* api = fetcher::AsAPIError(err);
    if (api && api->status_code == 404 && api->message == "404 Not Found") {
      collector.Append(
          {approvals ? "PLAN_UNAVAILABLE_APPROVALS" : "PLAN_UNAVAILABLE_PUSH_RULES",
           fmt::format("{}. GitLab answered: {}", approvals ? kPlanApprovals : kPlanPushRules,
                       APIErrorMessage(err)),
           err.Message()});
      return true;
    }
    if (api && api->type == fetcher::ErrorType::kNotFound) {
      std::string msg = approvals ? fmt::format(
                                        "GitLab answered {} while reading {}. Running quillbeam "
                                        "gather-runner-context again may fix it",
                                        base::Quote(APIErrorMessage(err)), e.resource)
                                  : fmt::format(
                                        "GitLab answered {} while reading push rules. Running "
                                        "quillbeam gather-runner-context again may fix it",
                                        base::Quote(APIErrorMessage(err)));
      collector.Append(
          {approvals ? "FETCH_FAILED_APPROVALS" : "FETCH_FAILED_PUSH_RULES", msg, err.Message()});
      return false;
    }
    if (auto st = Handle(err, e); !st) {
      std::string msg = approvals ? fmt::format(
                                        "Temporary error while reading {} from GitLab: {}. Running "
                                        "quillbeam gather-runner-context again may fix it",
                                        e.resource, err.Message())
                                  : fmt::format(
                                        "Temporary error while reading push rules from GitLab: "
                                        "{}. Running quillbeam gather-runner-context again may "
                                        "fix it",
                                        err.Message());
      collector.Append(
          {approvals ? "FETCH_FAILED_APPROVALS" : "FETCH_FAILED_PUSH_RULES", msg, err.Message()});
    }
    return false;
  }

  struct Approvals {
    std::optional<ProjectApprovalConfiguration> config;
    bool unavailable = false;
  };

  base::Result<Approvals> RetrieveApprovals(ProjectTier tier) {
    if (tier == ProjectTier::kFree) {
      Plan("PLAN_UNAVAILABLE_APPROVALS", kPlanApprovals);
      return Approvals{std::nullopt, true};
    }
    auto config = client.GetProjectApprovalConfiguration(ctx, id);
    if (!config) {
      bool unavailable = TRY(Classify(config.error(), kApprovalConfig, true));
      return Approvals{std::nullopt, unavailable};
    }
    auto [rules, err] = client.GetProjectApprovalRules(ctx, id);
    if (err)
      logger.Warn("failed to fetch all approval rules",
                  {{"error", *err}, {"count", static_cast<long long>(rules.size())}});
    else
      logger.Info("fetched approval rules", {{"count", static_cast<long long>(rules.size())}});
    if (err) {
      bool unavailable = TRY(Classify(*err, kApprovalRules, true));
      if (unavailable) return Approvals{std::nullopt, true};
    }
    config->approval_rules = std::move(rules);
    return Approvals{std::move(*config), false};
  }

  base::Result<std::optional<PushRules>> RetrievePushRules(ProjectTier tier) {
    if (tier == ProjectTier::kFree) {
      Plan("PLAN_UNAVAILABLE_PUSH_RULES", kPlanPushRules);
      return std::optional<PushRules>();
    }
    auto rules = client.GetPushRules(ctx, id);
    if (rules) {
      logger.Info("fetched push rules");
      return std::optional<PushRules>(std::move(*rules));
    }
    TRY(Classify(rules.error(), kPushRules, false));
    return std::optional<PushRules>();
  }

  base::Result<ProtectionResponse> RetrieveProtection(const Project& project,
                                                      const Patterns& branch_patterns,
                                                      const Patterns& tag_patterns) {
    ProtectionResponse r;
    r.project = project;
    auto branches = client.GetBranches(ctx, id);
    TRY(Handle(ErrOf(branches), kBranches));
    if (branches) {
      logger.Info("fetched all branches",
                  {{"branch_count", static_cast<long long>(branches->size())}});
      r.branches = FilterByPatterns(std::move(*branches), branch_patterns);
      if (branch_patterns)
        logger.Info("filtered branches by patterns",
                    {{"filtered_count", static_cast<long long>(r.branches.size())},
                     {"patterns", base::FormatList(*branch_patterns)}});
    }
    auto protected_branches = client.GetProtectedBranches(ctx, id);
    TRY(Handle(ErrOf(protected_branches), kProtectedBranches));
    if (protected_branches) {
      r.protected_branches = std::move(*protected_branches);
      logger.Info("fetched protected branches",
                  {{"count", static_cast<long long>(r.protected_branches.size())}});
    }
    auto protected_tags = client.GetProtectedTags(ctx, id);
    TRY(Handle(ErrOf(protected_tags), kProtectedTags));
    if (protected_tags) {
      r.protected_tags = std::move(*protected_tags);
      logger.Info("fetched protected tags",
                  {{"count", static_cast<long long>(r.protected_tags.size())}});
    }
    auto tags = client.GetTags(ctx, id);
    TRY(Handle(ErrOf(tags), kTags));
    if (tags) {
      logger.Info("fetched all tags", {{"tag_count", static_cast<long long>(tags->size())}});
      r.tags = FilterByPatterns(std::move(*tags), tag_patterns);
      if (tag_patterns)
        logger.Info("filtered tags by patterns",
                    {{"filtered_count", static_cast<long long>(r.tags.size())},
                     {"patterns", base::FormatList(*tag_patterns)}});
    }
    ProjectTier tier = ProjectTier::kUnknown;
    if (auto t = client.GetProjectTier(ctx, id); !t) {
      logger.Warn("could not read the project tier",
                  {{"error", t.error()}, {"project_id", static_cast<long long>(id)}});
    } else {
      tier = *t;
      logger.Info("read project tier",
                  {{"project_id", static_cast<long long>(id)}, {"tier", TierText(tier)}});
    }
    Approvals approvals = TRY(RetrieveApprovals(tier));
    r.approval_configuration = std::move(approvals.config);
    if (tier == ProjectTier::kUnknown && approvals.unavailable) tier = ProjectTier::kFree;
    if (tier == ProjectTier::kFree) {
      Plan("PLAN_UNAVAILABLE_CODE_OWNER_APPROVAL", kPlanCodeOwner);
      Plan("PLAN_UNAVAILABLE_UNPROTECT_ACCESS", kPlanUnprotect);
    }
    r.push_rules = TRY(RetrievePushRules(tier));
    return r;
  }

  base::Result<std::string> RenovateConfig(const std::string& default_branch) {
    logger.Info("checking for Renovate configuration",
                {{"project_id", static_cast<long long>(id)}});
    for (const char* file :
         {"renovate.json", "renovate.json5", ".renovaterc", ".renovaterc.json"}) {
      auto found = client.FileExists(ctx, id, file, default_branch);
      if (!found) {
        const auto* api = fetcher::AsAPIError(found.error());
        if (api && api->type == fetcher::ErrorType::kPermission) return base::Fail(found.error());
        continue;
      }
      if (*found) {
        logger.Info("found Renovate configuration file", {{"path", file}});
        return std::string(file);
      }
    }
    logger.Info("no Renovate configuration file found",
                {{"project_id", static_cast<long long>(id)}});
    return std::string();
  }
};

}  // namespace

bool MatchBranchAgainstPattern(const std::string& pattern_in, const std::string& name) {
  std::string_view pattern = pattern_in;
  if (pattern.substr(0, 11) == "refs/heads/") pattern.remove_prefix(11);
  if (pattern.find_first_of("*?[") == std::string_view::npos) return pattern == name;
  size_t ds = pattern.find("**");
  if (ds != std::string_view::npos) {
    if (pattern.find("**", ds + 2) != std::string_view::npos) return false;
    std::string_view prefix = pattern.substr(0, ds), suffix = pattern.substr(ds + 2);
    if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
    std::string_view n = name;
    if (!prefix.empty() && n.substr(0, prefix.size()) != prefix) return false;
    if (!suffix.empty() &&
        (n.size() < suffix.size() || n.substr(n.size() - suffix.size()) != suffix))
      return false;
    return true;
  }
  std::string p(pattern);
  if (p.find('\0') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return fnmatch(p.c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

Fetcher::Fetcher(std::unique_ptr<Client> client, base::Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

void Fetcher::SetWaits(SleepFunc sleep, Clock clock) {
  if (sleep) client_->sleep = std::move(sleep);
  if (clock) client_->clock = std::move(clock);
}

base::Result<std::unique_ptr<Fetcher>> NewFetcher(const std::string& token,
                                                  const std::string& api_url, bool insecure,
                                                  const base::Logger& logger) {
  auto client = NewClient(token, api_url, insecure, logger);
  if (!client) return base::Fail(base::Wrap("creating client", client.error()));
  return std::make_unique<Fetcher>(std::move(*client), logger);
}

fetcher::FetchResult Fetcher::FetchRepo(const base::Context& ctx, const std::string& ns,
                                        const std::string& project_id, bool fetch_contributors,
                                        const Patterns& branch_patterns,
                                        const Patterns& tag_patterns) {
  logger_.Info(
      "fetching repository data",
      {{"org", ns}, {"project_id", project_id}, {"fetch_contributors", fetch_contributors}});
  fetcher::Repo repo;
  repo.owner = ns;
  repo.repository = project_id;
  Run run(*client_, logger_, ctx);
  auto fatal = [](base::Error e) { return fetcher::FetchResult{std::nullopt, std::move(e)}; };

  auto project = client_->GetProject(ctx, project_id);
  if (auto st = run.Handle(ErrOf(project), kProject); !st) return fatal(st.error());
  if (!project) {
    if (run.collector.Empty())
      return fatal(base::Error::New("failed to retrieve project information"));
    return {std::move(repo), run.collector.Partial()};
  }
  if (!project->path_with_namespace.empty()) repo.repository = project->path_with_namespace;
  if (!project->namespace_full_path.empty()) repo.owner = project->namespace_full_path;
  run.id = project->id;

  auto protection = run.RetrieveProtection(*project, branch_patterns, tag_patterns);
  if (!protection) return fatal(protection.error());
  MapGitLabProtectionToRepo(repo, &*protection);

  if (fetch_contributors) {
    ContributorsResponse c;
    auto members = client_->GetProjectMembers(ctx, run.id);
    if (auto st = run.Handle(ErrOf(members), kMembers); !st) return fatal(st.error());
    if (members) {
      c.members = std::move(*members);
      logger_.Info("fetched project members",
                   {{"count", static_cast<long long>(c.members.size())}});
    }
    auto contributors = client_->GetContributors(ctx, run.id);
    if (auto st = run.Handle(ErrOf(contributors), kContributors); !st) return fatal(st.error());
    if (contributors) {
      c.contributors = std::move(*contributors);
      logger_.Info("fetched contributors",
                   {{"count", static_cast<long long>(c.contributors.size())}});
    }
    MapContributorsToRepo(repo, &c);
  }

  if (!project->default_branch.empty()) {
    auto found = run.RenovateConfig(project->default_branch);
    (void)run.Handle(ErrOf(found), kRenovate);
    std::string file = found ? *found : "";
    fetcher::Setting s{"patch_management_configured",
                       file.empty() ? "disabled" : "enabled",
                       {fetcher::Ctx("tool", "renovate")}};
    if (!file.empty()) s.context.push_back(fetcher::Ctx("source", file));
    repo.settings.push_back(std::move(s));
  }

  if (run.collector.Empty()) {
    logger_.Info("repository fetch complete",
                 {{"org", repo.owner},
                  {"project_id", project_id},
                  {"branches", static_cast<long long>(repo.branches.size())},
                  {"tags", static_cast<long long>(repo.tags.size())},
                  {"users", static_cast<long long>(repo.users.size())}});
    return {std::move(repo), std::nullopt};
  }
  return {std::move(repo), run.collector.Partial()};
}

}  // namespace qb::runnerctx::gitlab
