// GitHub repository rulesets: decoding a ruleset answer rule by rule, the
// branches or tags a ruleset's ref-name condition selects ("~ALL",
// "~DEFAULT_BRANCH", fnmatch globs, "**" across slashes, excludes), and the
// document rules each ruleset contributes, bypass actors named through the
// fetch's actor cache.
//
//   auto rs = TRY(github::DecodeRuleset(json));
//   github::MapRepositoryRulesetToRepo(ctx, client, cache, owner, "", repo, {rs}, "main");
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runnerctx/fetcher/document.h"

namespace qb::runnerctx::github {

class Client;
class ActorCache;

struct BypassActor {
  std::optional<int64_t> actor_id;
  std::string actor_type;
  std::string bypass_mode;
};

struct RefNameFilter {
  std::vector<std::string> include, exclude;
};

struct UpdateParameters {
  bool update_allows_fetch_and_merge = false;
};
struct PullRequestParameters {
  bool dismiss_stale_reviews_on_push = false, require_code_owner_review = false,
       require_last_push_approval = false;
  int64_t required_approving_review_count = 0;
  bool required_review_thread_resolution = false, automatic_copilot_code_review_enabled = false;
  std::vector<std::string> allowed_merge_methods;
};
struct StatusCheckConfiguration {
  std::string context;
  std::optional<int64_t> integration_id;
};
struct RequiredStatusChecksParameters {
  bool strict_required_status_checks_policy = false;
  std::vector<StatusCheckConfiguration> required_status_checks;
};
struct CodeScanningTool {
  std::string tool, security_alerts_threshold, alerts_threshold;
};
struct CodeScanningParameters {
  std::vector<CodeScanningTool> code_scanning_tools;
};

// One decoded rule; `kind` names the record, `type` is GitHub's word.
struct RepositoryRule {
  enum class Kind {
    kCreation,
    kUpdate,
    kDeletion,
    kRequiredLinearHistory,
    kRequiredSignatures,
    kPullRequest,
    kRequiredStatusChecks,
    kNonFastForward,
    kCodeScanning,
    kGeneric
  };
  Kind kind = Kind::kGeneric;
  std::string type;
  std::optional<UpdateParameters> update;
  std::optional<PullRequestParameters> pull_request;
  std::optional<RequiredStatusChecksParameters> status_checks;
  std::optional<CodeScanningParameters> code_scanning;
  std::optional<nlohmann::json> generic_parameters;  // as it came
  const std::string& GetType() const { return type; }
};

struct RepositoryRuleset {
  int64_t id = 0;
  std::string name, target, enforcement;
  std::vector<BypassActor> bypass_actors;
  std::optional<RefNameFilter> conditions;
  std::vector<RepositoryRule> rules;
};

// The custom decoding of one ruleset object; malformed objects, `rules`
// arrays or `conditions` objects fail, malformed rules are skipped.
base::Result<RepositoryRuleset> DecodeRuleset(const nlohmann::json& j);
// One rule object, or nothing when it has no string `type`.
std::optional<RepositoryRule> ParseRuleFromRawJSON(const nlohmann::json& obj);

// GitHub's ref pattern test: "refs/heads/" dropped, plain names exact,
// "**" patterns as RE2, others fnmatch with FNM_PATHNAME.
bool MatchBranchAgainstPattern(const std::string& pattern, const std::string& name);

// A parameter value in its plain text form ("<nil>", "[a b]", "map[k:v]").
std::string GenericValueText(const nlohmann::json& v);

std::vector<std::string> ExtractBranchesFromConditions(const std::optional<RefNameFilter>& c,
                                                       const fetcher::Repo& repo,
                                                       const std::string& default_branch);
std::vector<std::string> ExtractTagsFromConditions(const std::optional<RefNameFilter>& c,
                                                   const fetcher::Repo& repo);

std::vector<fetcher::Rule> MapRulesetRulesToFetcherRules(const base::Context& ctx, Client& client,
                                                         ActorCache& cache,
                                                         const std::string& owner,
                                                         const std::string& enterprise,
                                                         const RepositoryRuleset& rs);

void MapRepositoryRulesetToRepo(const base::Context& ctx, Client& client, ActorCache& cache,
                                const std::string& owner, const std::string& enterprise,
                                fetcher::Repo& repo, const std::vector<RepositoryRuleset>& rulesets,
                                const std::string& default_branch);

}  // namespace qb::runnerctx::github
