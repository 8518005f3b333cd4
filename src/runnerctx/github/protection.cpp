/*
 * Reads the protection settings of a repository's branches from GitHub and turns them into generic
 * rules on a fetcher::Repo. RetrieveBranchProtection queries the branches one by one and returns a
 * sweep holding both the settings it read and the failures, grouped by the outcome
 * ClassifyBranchProtectionError assigns. A failing branch therefore doesn't end the sweep; only
 * missing parameters or a context error do. The sweep's two halves are then consumed separately:
 * BranchProtectionFailures::Record reports the failures to a collector, and
 * MapBranchProtectionToRepo attaches the rules to the repo's branches.
 */
#include "runnerctx/github/protection.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"

namespace qb::runnerctx::github {

using fetcher::APIError;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProtectionHint = kTokenHint;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // All-whitespace or empty input stops here, so b and e below are both valid positions.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// The status alone can't identify a plan limit, since 403 also covers rate limits and missing
// permissions, so the message text decides, matched in any letter case.
bool IsPlanUnavailable(const base::Error& err) {
  const APIError* api = fetcher::AsAPIError(err);
  return api && api->status_code == 403 &&
         base::AsciiLower(api->message).find("upgrade to github pro") != std::string::npos;
}

std::string APIErrorMessage(const base::Error& err) {
  const APIError* api = fetcher::AsAPIError(err);
  if (api && !api->message.empty()) return api->message;
  return err.Message();
}

// Errors that carry no API response, such as transport failures, count as failed fetches.
BranchProtectionOutcome ClassifyBranchProtectionError(const base::Error& err) {
  using O = BranchProtectionOutcome;
  const APIError* api = fetcher::AsAPIError(err);
  if (!api) return O::kFetchFailed;
  if (api->status_code == 401) return O::kAuthenticationFailed;
  if (api->status_code == 403) {
    // The rate limit test comes first because GitHub also answers 403 when throttling; otherwise a
    // temporary limit would be reported as a lack of permission.
    if (IsRateLimited(*api)) return O::kFetchFailed;
    if (IsPlanUnavailable(err)) return O::kPlanUnavailable;
    return O::kPermissionDenied;
  }
  if (api->status_code == 404) {
    // GitHub also uses 404 to hide resources a token may not see. Only these two exact messages,
    // after trimming and lowercasing, mean there is nothing to protect; any other 404, including
    // one with an empty message, is treated as denied access.
    std::string m = base::AsciiLower(Trim(api->message));
    if (m == "branch not protected" || m == "branch not found") return O::kNotProtected;
    return O::kPermissionDenied;
  }
  return O::kFetchFailed;
}

// Lists at most five names and counts the rest: 7 failures among 12 branches give "7 of 12
// branches (a, b, c, d, e and 2 more)". The noun follows total, not the number of failures, so a
// single-branch sweep reads "1 of 1 branch (main)".
std::string BranchProtectionFailures::Describe(const std::vector<std::string>& names) const {
  size_t n = names.size();
  size_t shown = std::min<size_t>(n, 5);
  std::string list;
  for (size_t i = 0; i < shown; ++i) list += (i ? ", " : "") + names[i];
  std::string suffix = n > 5 ? fmt::format(" and {} more", n - 5) : "";
  return fmt::format("{} of {} {} ({}{})", n, total, total == 1 ? "branch" : "branches", list,
                     suffix);
}

// Adds at most one entry per outcome, however many branches share it. The at() lookups throw
// unless first_err has an entry for each outcome with a non-empty branch list; the sweep keeps
// this true by filling both maps together.
void BranchProtectionFailures::Record(fetcher::PermissionErrorCollector& c) const {
  using O = BranchProtectionOutcome;
  auto names = [&](O o) -> const std::vector<std::string>* {
    auto it = branches.find(o);
    return it == branches.end() || it->second.empty() ? nullptr : &it->second;
  };
  if (const auto* n = names(O::kAuthenticationFailed)) {
    const base::Error& e = first_err.at(O::kAuthenticationFailed);
    c.AddAuthenticationError(fmt::format("{}, while reading branch protection for {}",
                                         APIErrorMessage(e), Describe(*n)));
  }
  if (const auto* n = names(O::kPermissionDenied)) {
    const base::Error& e = first_err.at(O::kPermissionDenied);
    c.Append({"PERMISSION_BRANCH_PROTECTION",
              fmt::format("{} for {}. {}", "Insufficient permissions to access branch protection",
                          Describe(*n), kProtectionHint),
              e.Message()});
  }
  if (const auto* n = names(O::kPlanUnavailable)) {
    const base::Error& e = first_err.at(O::kPlanUnavailable);
    c.Append(
        {"PLAN_UNAVAILABLE_BRANCH_PROTECTION",
         fmt::format("{} for {}. {}. GitHub answered: {}",
                     "Branch protection is not available on this repository's GitHub plan",
                     Describe(*n),
                     "Upgrade to GitHub Pro, Team or Enterprise, or make the repository public",
                     APIErrorMessage(e)),
         e.Message()});
  }
  if (const auto* n = names(O::kFetchFailed)) {
    const base::Error& e = first_err.at(O::kFetchFailed);
    c.Append({"FETCH_FAILED_BRANCH_PROTECTION",
              fmt::format("Failed to read branch protection for {}: {}", Describe(*n), e.Message()),
              e.Message()});
  }
}

base::Result<BranchProtectionSweep> RetrieveBranchProtection(
    const base::Context& ctx, Client& client, const base::Logger& logger, const std::string& owner,
    const std::string& repo, const std::vector<Branch>& branches) {
  if (owner.empty() || repo.empty())
    return base::Fail("missing required parameters: org, and repo are required");
  logger.Info("fetching branch protection", {{"org", owner}, {"repo", repo}});
  logger.Info(
      "retrieving protection rules for branches",
      {{"org", owner}, {"repo", repo}, {"branch_count", static_cast<long long>(branches.size())}});
  BranchProtectionSweep sweep;
  sweep.response.branches = branches;
  sweep.failures.total = branches.size();
  // Built once outside the loop, so all branches draw on the same budget object instead of each
  // getting a new one.
  RetryPolicy policy = BranchProtectionRetryPolicy(std::make_shared<RetryBudget>(120s));
  size_t unreadable = 0;
  for (const auto& b : branches) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    auto p = client.GetBranchProtection(ctx, owner, repo, b.name, policy);
    // Checked again after the call so that a cancellation during the request ends the sweep,
    // rather than being recorded as a failure of this branch.
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (p) {
      sweep.response.protections[b.name] = std::move(*p);
      continue;
    }
    auto outcome = ClassifyBranchProtectionError(p.error());
    // An unprotected branch is a normal result: it enters neither protections nor failures and
    // isn't counted as unreadable.
    if (outcome == BranchProtectionOutcome::kNotProtected) continue;
    logger.Debug("could not read branch protection",
                 {{"error", p.error()}, {"org", owner}, {"repo", repo}, {"branch", b.name}});
    // try_emplace keeps the earliest error per outcome, while the next line collects every name.
    // Three denied branches yield three names and the first one's error.
    sweep.failures.first_err.try_emplace(outcome, p.error());
    sweep.failures.branches[outcome].push_back(b.name);
    ++unreadable;
  }
  logger.Info("retrieved branch protection rules",
              {{"org", owner},
               {"repo", repo},
               {"protected_branches", static_cast<long long>(sweep.response.protections.size())},
               {"unreadable_branches", static_cast<long long>(unreadable)}});
  return sweep;
}

std::vector<fetcher::BypassConfiguration> ExtractBypassAllowances(
    const std::optional<BypassPullRequestAllowances>& a) {
  std::vector<fetcher::BypassConfiguration> out;
  if (!a) return out;
  for (const auto& u : a->users) {
    fetcher::BypassConfiguration b;
    b.actor_type = "User";
    b.bypass_mode = "allow";
    b.actor_name = u.name.value_or("");
    b.actor_login = u.login;
    out.push_back(std::move(b));
  }
  for (const auto& t : a->teams) {
    fetcher::BypassConfiguration b;
    b.actor_type = "Team";
    b.bypass_mode = "allow";
    b.actor_name = t.name;
    b.actor_login = t.slug;
    // The metadata key is present only when the team's privacy is known.
    if (!t.privacy.empty()) b.actor_metadata["team_privacy"] = t.privacy;
    out.push_back(std::move(b));
  }
  for (const auto& x : a->apps) {
    fetcher::BypassConfiguration b;
    b.actor_type = "Integration";
    b.bypass_mode = "allow";
    b.actor_name = x.name;
    b.actor_login = x.slug;
    out.push_back(std::move(b));
  }
  return out;
}

// An absent optional setting yields no rule, whereas one explicitly set to false does, so "not
// reported" stays distinct from "disabled".
std::vector<fetcher::Rule> MapBranchProtectionToRules(const BranchProtection& p) {
  using fetcher::BoolRule;
  using fetcher::BoolText;
  using fetcher::Ctx;
  std::vector<fetcher::Rule> out;
  if (const auto& rsc = p.required_status_checks) {
    fetcher::Rule r{"required_status_checks", "true", {}, {}};
    for (const auto& c : rsc->contexts) r.context.push_back(Ctx("context", c));
    for (const auto& c : rsc->checks) {
      r.context.push_back(Ctx("check_context", c.context));
      // Follows its check_context entry directly; that position is the only link between an app id
      // and its check.
      if (c.app_id) r.context.push_back(Ctx("app_id", std::to_string(*c.app_id)));
    }
    r.context.push_back(Ctx("strict", BoolText(rsc->strict)));
    out.push_back(std::move(r));
  }
  if (p.enforce_admins) out.push_back(BoolRule("enforce_admins", *p.enforce_admins));
  if (const auto& rr = p.required_pull_request_reviews) {
    fetcher::Rule r{"required_pull_request_reviews", "true", {}, {}};
    r.context.push_back(Ctx("dismiss_stale_reviews", BoolText(rr->dismiss_stale_reviews)));
    r.context.push_back(
        Ctx("require_code_owner_reviews", BoolText(rr->require_code_owner_reviews)));
    // A count of zero is left out of the context instead of being written as "0".
    if (rr->required_approving_review_count > 0)
      r.context.push_back(Ctx("required_approving_review_count",
                              std::to_string(rr->required_approving_review_count)));
    r.context.push_back(
        Ctx("require_last_push_approval", BoolText(rr->require_last_push_approval)));
    r.bypass_configuration = ExtractBypassAllowances(rr->bypass_pull_request_allowances);
    out.push_back(std::move(r));
  }
  const std::pair<const char*, const std::optional<bool>*> flags[] = {
      {"required_linear_history", &p.required_linear_history},
      {"allow_force_pushes", &p.allow_force_pushes},
      {"allow_deletions", &p.allow_deletions},
      {"block_creations", &p.block_creations},
      {"required_conversation_resolution", &p.required_conversation_resolution},
      {"required_signatures", &p.required_signatures},
      {"lock_branch", &p.lock_branch},
      {"allow_fork_syncing", &p.allow_fork_syncing},
  };
  for (const auto& [name, v] : flags)
    if (*v) out.push_back(BoolRule(name, **v));
  return out;
}

// Rules are appended to whatever a branch already holds, so applying the same response twice adds
// them twice.
void MapBranchProtectionToRepo(fetcher::Repo& repo, const BranchProtectionResponse& resp) {
  for (const auto& b : resp.branches) {
    auto it = std::find_if(repo.branches.begin(), repo.branches.end(),
                           [&](const fetcher::Branch& x) { return x.name == b.name; });
    if (it == repo.branches.end()) {
      repo.branches.push_back(fetcher::Branch{b.name, {}, {}, {}});
      // push_back may reallocate and invalidate the iterator, so it is taken afresh from the end.
      it = repo.branches.end() - 1;
    }
    auto p = resp.protections.find(b.name);
    // Unprotected and unreadable branches both end here, present in the repo but with no rules
    // added; only the sweep's failures tell them apart.
    if (p == resp.protections.end()) continue;
    for (auto& r : MapBranchProtectionToRules(p->second)) it->active_rules.push_back(std::move(r));
  }
}

}  // namespace qb::runnerctx::github
