// The GitHub REST client of the runner context: authenticated GETs against
// API version 2022-11-28, every answer but 200 an `fetcher::APIError`, paged
// lists walked through the Link header 100 at a time and paced by the
// rate-limit headers, and retries under an explicit policy with bounded
// waits and an optional budget shared by several requests. Every wait goes
// through `sleep`, every reading of the time through `clock`.
//
//   github::Client c(token, "", /*insecure=*/false, logger);
//   auto branches = TRY(c.GetBranches(ctx, "octo", "hello"));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runnerctx/fetcher/errors.h"
#include "runnerctx/github/records.h"
#include "runnerctx/http.h"

namespace qb::runnerctx::github {

using Nanos = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr const char* kPublicAPI = "https://api.github.com";
inline constexpr const char* kAcceptA = "application/vnd.github+json";
inline constexpr const char* kAcceptB = "application/vnd.github.v3+json";

struct RateLimitInfo {
  int64_t limit = 0;
  int64_t remaining = 0;
  SysTime reset{};  // the Unix epoch when missing
};
RateLimitInfo GetRateLimitInfo(const fetcher::Header& h);

// The delay between two pages while allowance remains.
Nanos CalculateDelay(const RateLimitInfo& info, SysTime now);

// Time shared by the retries of several requests; may go below zero.
class RetryBudget {
 public:
  explicit RetryBudget(Nanos amount) : remaining_(amount) {}
  bool Allows(Nanos d) const { return remaining_ >= d; }
  void Spend(Nanos d) { remaining_ -= d; }
  Nanos Remaining() const { return remaining_; }

 private:
  Nanos remaining_;
};

struct RetryPolicy {
  std::function<bool(const fetcher::APIError&)> retryable;
  Nanos max_wait{};
  bool honor_reset = false;
  std::shared_ptr<RetryBudget> budget;
};
RetryPolicy DefaultRetryPolicy();
RetryPolicy BranchProtectionRetryPolicy(std::shared_ptr<RetryBudget> budget);

bool IsRateLimited(const fetcher::APIError& e);

struct RetryWaitResult {
  Nanos wait{};
  bool from_reset = false;
};
RetryWaitResult RetryWait(const fetcher::APIError& e, int n, SysTime now);

// A reason not to wait `w`, or nothing.
std::optional<std::string> Refusal(const RetryPolicy& p, const RetryWaitResult& w,
                                   const base::Context& ctx);

// The URL of the first `<url>; rel="next"` entry (any letter case of
// "next"), or nothing.
std::optional<std::string> NextLink(std::string_view link);

class Client {
 public:
  Client(std::string token, std::string api_url, bool insecure, base::Logger logger);

  SleepFunc sleep = SleepContext;
  Clock clock = SystemClock();

  const std::string& APIURL() const { return api_url_; }

  // One GET, no retry, no pacing; `out` receives the decoded answer.
  base::Status Get(const base::Context& ctx, const std::string& path, const std::string& accept,
                   Json* out);
  // Every page of a list, concatenated.
  base::Status GetPaginated(const base::Context& ctx, const std::string& path,
                            const std::string& accept, Json* out);
  base::Result<fetcher::Header> DoRequestWithRetry(const base::Context& ctx, Json* out,
                                                   const RetryPolicy& policy,
                                                   const std::string& path,
                                                   const std::string& accept);
  // One attempt; an unsuccessful answer's headers ride on its APIError.
  base::Result<fetcher::Header> DoRequestWithHeaders(const base::Context& ctx, Json* out,
                                                     const std::string& path,
                                                     const std::string& accept);

  // Endpoint operations.
  base::Result<std::vector<Json>> GetRepositoryRulesets(const base::Context& ctx,
                                                        const std::string& owner,
                                                        const std::string& repo);
  base::Result<Json> GetRepositoryRulesetDetails(const base::Context& ctx, const std::string& owner,
                                                 const std::string& repo, int64_t id);
  base::Result<std::vector<Branch>> GetBranches(const base::Context& ctx, const std::string& owner,
                                                const std::string& repo);
  base::Result<std::vector<RepositoryTag>> GetTags(const base::Context& ctx,
                                                   const std::string& owner,
                                                   const std::string& repo);
  base::Result<BranchProtection> GetBranchProtection(const base::Context& ctx,
                                                     const std::string& owner,
                                                     const std::string& repo,
                                                     const std::string& branch,
                                                     const RetryPolicy& policy);
  base::Result<std::vector<Contributor>> GetContributors(const base::Context& ctx,
                                                         const std::string& owner,
                                                         const std::string& repo);
  base::Result<std::vector<Collaborator>> GetRepositoryCollaborators(const base::Context& ctx,
                                                                     const std::string& owner,
                                                                     const std::string& repo);
  base::Result<std::vector<RepositoryTeam>> GetRepositoryTeams(const base::Context& ctx,
                                                               const std::string& owner,
                                                               const std::string& repo);
  std::vector<CustomRepositoryRole> GetCustomRepositoryRoles(const base::Context& ctx,
                                                             const std::string& org);
  base::Result<ImmutableReleasesSettings> GetImmutableReleasesSettings(const base::Context& ctx,
                                                                       const std::string& owner,
                                                                       const std::string& repo);
  base::Result<RepositoryInfo> GetRepositoryInfo(const base::Context& ctx, const std::string& owner,
                                                 const std::string& repo);
  std::vector<SimpleUser> GetOrganizationMembersWithout2FA(const base::Context& ctx,
                                                           const std::string& org);
  base::Result<std::vector<Team>> GetAllTeams(const base::Context& ctx, const std::string& org);
  base::Result<std::vector<SimpleUser>> GetTeamMembers(const base::Context& ctx,
                                                       const std::string& org,
                                                       const std::string& slug);
  base::Result<std::vector<Team>> GetAllEnterpriseTeams(const base::Context& ctx,
                                                        const std::string& enterprise);
  base::Result<std::vector<SimpleUser>> GetEnterpriseTeamMembers(const base::Context& ctx,
                                                                 const std::string& enterprise,
                                                                 const std::string& slug);
  base::Result<Integration> GetIntegration(const base::Context& ctx, int64_t id);
  base::Result<EnterpriseRole> GetEnterpriseRole(const base::Context& ctx,
                                                 const std::string& enterprise, int64_t id);

 private:
  std::string token_;
  std::string api_url_;
  base::Logger logger_;
  HttpClient http_;
};

}  // namespace qb::runnerctx::github
