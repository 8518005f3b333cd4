#include "runnerctx/github/client.h"

#include <fmt/format.h>

#include <charconv>

#include "base/gotext.h"
#include "base/json.h"
#include "runnerctx/json_fields.h"

namespace qb::runnerctx::github {

using fetcher::APIError;
using fetcher::Header;
using fetcher::HeaderValue;
using json_fields::ParseInt;
using namespace std::chrono_literals;

namespace {

std::string Dur(Nanos d) { return base::FormatDuration(d); }

std::string Seg(const std::string& s) { return PathEscape(s); }

template <class T>
base::Result<std::vector<T>> Decode(const Json& list) {
  std::vector<T> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const auto& item : list)
    if (item.is_object()) out.push_back(T::From(item));
  return out;
}

}  // namespace

RateLimitInfo GetRateLimitInfo(const Header& h) {
  RateLimitInfo r;
  r.limit = ParseInt(HeaderValue(h, "x-ratelimit-limit")).value_or(0);
  r.remaining = ParseInt(HeaderValue(h, "x-ratelimit-remaining")).value_or(0);
  r.reset =
      SysTime(std::chrono::seconds(ParseInt(HeaderValue(h, "x-ratelimit-reset")).value_or(0)));
  return r;
}

Nanos CalculateDelay(const RateLimitInfo& info, SysTime now) {
  if (info.remaining >= 1 && info.remaining <= 99 && info.reset > now) {
    Nanos d = std::chrono::duration_cast<Nanos>(info.reset - now) / info.remaining;
    return std::min<Nanos>(d, 10s);
  }
  return 100ms;
}

RetryPolicy DefaultRetryPolicy() {
  return {[](const APIError& e) { return e.status_code == 429; }, 60s, true, nullptr};
}

RetryPolicy BranchProtectionRetryPolicy(std::shared_ptr<RetryBudget> budget) {
  return {[](const APIError& e) { return IsRateLimited(e) || e.status_code >= 500; }, 60s, false,
          std::move(budget)};
}

bool IsRateLimited(const APIError& e) {
  if (e.status_code == 429) return true;
  if (e.status_code != 403) return false;
  if (!HeaderValue(e.header, "Retry-After").empty()) return true;
  if (HeaderValue(e.header, "X-RateLimit-Remaining") == "0") return true;
  return base::AsciiLower(e.message).find("rate limit") != std::string::npos;
}

RetryWaitResult RetryWait(const APIError& e, int n, SysTime now) {
  std::optional<Nanos> retry_after;
  if (auto v = ParseInt(HeaderValue(e.header, "Retry-After")); v && *v >= 0)
    retry_after = std::chrono::seconds(std::min<int64_t>(*v, 86400));
  std::optional<Nanos> reset;
  if (HeaderValue(e.header, "X-RateLimit-Remaining") == "0") {
    if (auto r = ParseInt(HeaderValue(e.header, "X-RateLimit-Reset"))) {
      Nanos w = std::chrono::duration_cast<Nanos>(SysTime(std::chrono::seconds(*r)) - now) + 1s;
      w = std::clamp<Nanos>(w, 0s, 86401s);
      reset = w;
    }
  }
  if (reset && *reset >= retry_after.value_or(0s)) return {*reset, true};
  if (retry_after) return {*retry_after, false};
  if (IsRateLimited(e)) return {Nanos(60s) * (1LL << n), false};
  return {std::min<Nanos>(Nanos(1s) * (1LL << n), 30s), false};
}

std::optional<std::string> Refusal(const RetryPolicy& p, const RetryWaitResult& w,
                                   const base::Context& ctx) {
  if (!(w.from_reset && p.honor_reset) && w.wait > p.max_wait)
    return "GitHub asked for a longer wait than allowed";
  if (p.budget && !p.budget->Allows(w.wait)) return "the retry budget is spent";
  if (ctx.HasDeadline() && std::chrono::steady_clock::now() + w.wait > ctx.Deadline())
    return "the context ends before the wait";
  return std::nullopt;
}

std::optional<std::string> NextLink(std::string_view link) {
  size_t pos = 0;
  while ((pos = link.find('<', pos)) != std::string_view::npos) {
    size_t close = link.find('>', pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view url = link.substr(pos + 1, close - pos - 1);
    size_t i = close + 1;
    if (i < link.size() && link[i] == ';') {
      ++i;
      while (i < link.size() && (link[i] == ' ' || link[i] == '\t')) ++i;
      std::string_view rest = link.substr(i);
      if (rest.size() >= 10 && base::AsciiLower(rest.substr(0, 10)) == "rel=\"next\"")
        return std::string(url);
    }
    pos = close + 1;
  }
  return std::nullopt;
}

Client::Client(std::string token, std::string api_url, bool insecure, base::Logger logger)
    : token_(std::move(token)),
      api_url_(api_url.empty() ? kPublicAPI : std::move(api_url)),
      logger_(std::move(logger)),
      http_(HttpOptions{.insecure = insecure}) {
  // GitHub writes its next links without a trailing slash after the base.
  while (api_url_.size() > 1 && api_url_.back() == '/') api_url_.pop_back();
}

base::Result<Header> Client::DoRequestWithHeaders(const base::Context& ctx, Json* out,
                                                  const std::string& path,
                                                  const std::string& accept) {
  logger_.Debug("making GitHub API request", {{"method", "GET"}, {"path", path}});
  auto start = std::chrono::steady_clock::now();
  auto resp = http_.Get(ctx, api_url_ + path,
                        {{"Authorization", "Bearer " + token_},
                         {"Accept", accept.empty() ? kAcceptA : accept},
                         {"X-GitHub-Api-Version", "2022-11-28"}});
  Nanos duration = std::chrono::steady_clock::now() - start;
  if (!resp) {
    logger_.Error("request failed",
                  {{"error", resp.error()}, {"path", path}, {"duration", Dur(duration)}});
    return base::Fail(base::Wrap("request failed", resp.error()));
  }
  if (resp->status == 200) {
    if (out) {
      auto j = json_fields::Parse(resp->body);
      if (!j)
        return base::Fail(base::Wrap("failed to decode response",
                                     base::Error::New("invalid JSON in the answer")));
      *out = std::move(*j);
    }
    logger_.Debug("request completed successfully",
                  {{"path", path}, {"status", resp->status}, {"duration", Dur(duration)}});
    return std::move(resp->header);
  }
  APIError e = fetcher::NewAPIError(resp->status, resp->body);
  if (!e.message.empty() && e.message != resp->body)
    logger_.Debug("request completed with error status", {{"path", path},
                                                          {"status", resp->status},
                                                          {"duration", Dur(duration)},
                                                          {"error", e.message}});
  e.header = std::move(resp->header);
  return base::Fail(fetcher::MakeError(std::move(e)));
}

base::Result<Header> Client::DoRequestWithRetry(const base::Context& ctx, Json* out,
                                                const RetryPolicy& policy, const std::string& path,
                                                const std::string& accept) {
  for (int n = 0;; ++n) {
    auto start = std::chrono::steady_clock::now();
    auto r = DoRequestWithHeaders(ctx, out, path, accept);
    if (n > 0 && policy.budget) policy.budget->Spend(std::chrono::steady_clock::now() - start);
    if (r) return r;
    const APIError* api = fetcher::AsAPIError(r.error());
    if (!api || !policy.retryable || !policy.retryable(*api)) return r;
    if (n == 3) {
      logger_.Error("request failed after all retries",
                    {{"error", r.error()}, {"path", path}, {"attempts", 4}});
      return base::Fail(base::Wrapf(r.error(), "failed after {} retries: {}", 3));
    }
    RetryWaitResult w = RetryWait(*api, n, clock());
    if (auto reason = Refusal(policy, w, ctx)) {
      logger_.Debug(
          "not retrying",
          {{"error", r.error()}, {"path", path}, {"wait", Dur(w.wait)}, {"reason", *reason}});
      return r;
    }
    if (policy.budget) policy.budget->Spend(w.wait);
    logger_.Warn("request failed, retrying", {{"path", path},
                                              {"status", api->status_code},
                                              {"attempt", n + 1},
                                              {"max_retries", 3},
                                              {"wait", Dur(w.wait)}});
    TRY(sleep(ctx, w.wait));
  }
}

base::Status Client::Get(const base::Context& ctx, const std::string& path,
                         const std::string& accept, Json* out) {
  auto r = DoRequestWithHeaders(ctx, out, path, accept);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Client::GetPaginated(const base::Context& ctx, const std::string& path,
                                  const std::string& accept, Json* out) {
  std::string next =
      path + (path.find('?') != std::string::npos ? "&" : "?") + fmt::format("per_page={}", 100);
  logger_.Debug("starting pagination", {{"path", path}, {"per_page", 100}});
  Json all = Json::array();
  int pages = 0;
  while (true) {
    Json page;
    Header h = TRY(DoRequestWithRetry(ctx, &page, DefaultRetryPolicy(), next, accept));
    // A null page is an empty one, as GitHub's own clients read it.
    if (page.is_null()) page = Json::array();
    if (!page.is_array())
      return base::Fail(base::Wrap("failed to decode response",
                                   base::Error::New("the answer is not a JSON array")));
    for (auto& item : page) all.push_back(std::move(item));
    ++pages;
    auto links = h.find("Link");
    if (links == h.end()) break;
    std::optional<std::string> url;
    for (const auto& v : links->second) {
      if (base::AsciiLower(v).find("rel=\"next\"") == std::string::npos) continue;
      url = NextLink(v);
      if (url) break;
    }
    if (!url) break;
    if (pages >= kMaxPages) return base::Fail(PageBoundError("fetch " + path, pages, all.size()));
    if (url->rfind(api_url_, 0) == 0) url->erase(0, api_url_.size());
    next = *url;
    RateLimitInfo info = GetRateLimitInfo(h);
    SysTime now = clock();
    if (info.remaining != 0) {
      Nanos d = CalculateDelay(info, now);
      if (d >= 1ns) {
        logger_.Debug(
            "applying rate limit delay before next page",
            {{"delay", Dur(d)}, {"rate_limit_remaining", static_cast<long long>(info.remaining)}});
        TRY(sleep(ctx, d));
      }
    } else if (info.reset > now) {
      Nanos w = std::chrono::duration_cast<Nanos>(info.reset - now) + 1s;
      logger_.Debug("rate limit exhausted during pagination, waiting for reset",
                    {{"rate_limit_remaining", static_cast<long long>(info.remaining)},
                     {"reset_at", base::FormatRFC3339(base::TimePoint(info.reset))},
                     {"wait_duration", Dur(w)}});
      TRY(sleep(ctx, w));
    }
  }
  logger_.Debug("pagination complete", {{"path", path},
                                        {"total_pages", pages},
                                        {"total_items", static_cast<long long>(all.size())}});
  if (out) *out = std::move(all);
  return base::Ok();
}

base::Result<std::vector<Json>> Client::GetRepositoryRulesets(const base::Context& ctx,
                                                              const std::string& owner,
                                                              const std::string& repo) {
  Json j;
  TRY(GetPaginated(ctx, fmt::format("/repos/{}/{}/rulesets", Seg(owner), Seg(repo)), kAcceptA, &j));
  return j.get<std::vector<Json>>();
}

base::Result<Json> Client::GetRepositoryRulesetDetails(const base::Context& ctx,
                                                       const std::string& owner,
                                                       const std::string& repo, int64_t id) {
  Json j;
  TRY(Get(ctx, fmt::format("/repos/{}/{}/rulesets/{}", Seg(owner), Seg(repo), id), kAcceptA, &j));
  return j;
}

base::Result<std::vector<Branch>> Client::GetBranches(const base::Context& ctx,
                                                      const std::string& owner,
                                                      const std::string& repo) {
  Json j;
  TRY(GetPaginated(ctx, fmt::format("/repos/{}/{}/branches", Seg(owner), Seg(repo)), kAcceptB, &j));
  return Decode<Branch>(j);
}

base::Result<std::vector<RepositoryTag>> Client::GetTags(const base::Context& ctx,
                                                         const std::string& owner,
                                                         const std::string& repo) {
  Json j;
  TRY(GetPaginated(ctx, fmt::format("/repos/{}/{}/tags", Seg(owner), Seg(repo)), kAcceptB, &j));
  return Decode<RepositoryTag>(j);
}

base::Result<BranchProtection> Client::GetBranchProtection(const base::Context& ctx,
                                                           const std::string& owner,
                                                           const std::string& repo,
                                                           const std::string& branch,
                                                           const RetryPolicy& policy) {
  Json j;
  TRY(DoRequestWithRetry(
      ctx, &j, policy,
      fmt::format("/repos/{}/{}/branches/{}/protection", Seg(owner), Seg(repo), Seg(branch)),
      kAcceptB));
  if (!j.is_object())
    return base::Fail(base::Wrap("failed to decode response",
                                 base::Error::New("the answer is not a JSON object")));
  return BranchProtection::From(j);
}

base::Result<std::vector<Contributor>> Client::GetContributors(const base::Context& ctx,
                                                               const std::string& owner,
                                                               const std::string& repo) {
  Json j;
  TRY(GetPaginated(ctx, fmt::format("/repos/{}/{}/contributors", Seg(owner), Seg(repo)), kAcceptB,
                   &j));
  return Decode<Contributor>(j);
}

base::Result<std::vector<Collaborator>> Client::GetRepositoryCollaborators(
    const base::Context& ctx, const std::string& owner, const std::string& repo) {
  Json j;
  TRY(GetPaginated(ctx, fmt::format("/repos/{}/{}/collaborators", Seg(owner), Seg(repo)), kAcceptA,
                   &j));
  return Decode<Collaborator>(j);
}

base::Result<std::vector<RepositoryTeam>> Client::GetRepositoryTeams(const base::Context& ctx,
                                                                     const std::string& owner,
                                                                     const std::string& repo) {
  Json j;
  TRY(GetPaginated(ctx, fmt::format("/repos/{}/{}/teams", Seg(owner), Seg(repo)), kAcceptA, &j));
  return Decode<RepositoryTeam>(j);
}

std::vector<CustomRepositoryRole> Client::GetCustomRepositoryRoles(const base::Context& ctx,
                                                                   const std::string& org) {
  Json j;
  if (!Get(ctx, fmt::format("/orgs/{}/custom-repository-roles", Seg(org)), kAcceptA, &j)) return {};
  std::vector<CustomRepositoryRole> out;
  if (!j.is_object()) return out;
  auto it = j.find("custom_roles");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& r : *it)
    if (r.is_object()) out.push_back(CustomRepositoryRole::From(r));
  return out;
}

base::Result<ImmutableReleasesSettings> Client::GetImmutableReleasesSettings(
    const base::Context& ctx, const std::string& owner, const std::string& repo) {
  Json j;
  TRY(Get(ctx, fmt::format("/repos/{}/{}/immutable-releases", Seg(owner), Seg(repo)), kAcceptA,
          &j));
  return ImmutableReleasesSettings::From(j);
}

base::Result<RepositoryInfo> Client::GetRepositoryInfo(const base::Context& ctx,
                                                       const std::string& owner,
                                                       const std::string& repo) {
  Json j;
  TRY(Get(ctx, fmt::format("/repos/{}/{}", Seg(owner), Seg(repo)), kAcceptA, &j));
  return RepositoryInfo::From(j);
}

std::vector<SimpleUser> Client::GetOrganizationMembersWithout2FA(const base::Context& ctx,
                                                                 const std::string& org) {
  Json j;
  if (!GetPaginated(ctx, fmt::format("/orgs/{}/members?filter=2fa_disabled", Seg(org)), kAcceptA,
                    &j))
    return {};
  return *Decode<SimpleUser>(j);
}

base::Result<std::vector<Team>> Client::GetAllTeams(const base::Context& ctx,
                                                    const std::string& org) {
  Json j;
  if (auto st = GetPaginated(ctx, fmt::format("/orgs/{}/teams", Seg(org)), kAcceptA, &j); !st)
    return base::Fail(base::Wrapf(st.error(), "failed to fetch teams for org {}: {}", org));
  auto teams = *Decode<Team>(j);
  logger_.Debug("fetched all teams for organization",
                {{"org", org}, {"team_count", static_cast<long long>(teams.size())}});
  return teams;
}

base::Result<std::vector<SimpleUser>> Client::GetTeamMembers(const base::Context& ctx,
                                                             const std::string& org,
                                                             const std::string& slug) {
  Json j;
  if (auto st = GetPaginated(ctx, fmt::format("/orgs/{}/teams/{}/members", Seg(org), Seg(slug)),
                             kAcceptA, &j);
      !st)
    return base::Fail(base::Wrapf(st.error(), "failed to fetch members for team {}: {}", slug));
  auto users = *Decode<SimpleUser>(j);
  logger_.Debug(
      "fetched team members",
      {{"org", org}, {"team", slug}, {"member_count", static_cast<long long>(users.size())}});
  return users;
}

base::Result<std::vector<Team>> Client::GetAllEnterpriseTeams(const base::Context& ctx,
                                                              const std::string& enterprise) {
  Json j;
  if (auto st =
          GetPaginated(ctx, fmt::format("/enterprises/{}/teams", Seg(enterprise)), kAcceptA, &j);
      !st)
    return base::Fail(
        base::Wrapf(st.error(), "failed to fetch teams for enterprise {}: {}", enterprise));
  auto teams = *Decode<Team>(j);
  logger_.Debug("fetched all teams for enterprise",
                {{"enterprise", enterprise}, {"team_count", static_cast<long long>(teams.size())}});
  return teams;
}

base::Result<std::vector<SimpleUser>> Client::GetEnterpriseTeamMembers(
    const base::Context& ctx, const std::string& enterprise, const std::string& slug) {
  Json j;
  if (auto st = GetPaginated(
          ctx, fmt::format("/enterprises/{}/teams/{}/members", Seg(enterprise), Seg(slug)),
          kAcceptA, &j);
      !st)
    return base::Fail(
        base::Wrapf(st.error(), "failed to fetch members for enterprise team {}: {}", slug));
  auto users = *Decode<SimpleUser>(j);
  logger_.Debug("fetched enterprise team members",
                {{"enterprise", enterprise},
                 {"team", slug},
                 {"member_count", static_cast<long long>(users.size())}});
  return users;
}

base::Result<Integration> Client::GetIntegration(const base::Context& ctx, int64_t id) {
  Json j;
  if (auto st = Get(ctx, fmt::format("/app/installations/{}", id), kAcceptA, &j); !st)
    return base::Fail(base::Wrapf(st.error(), "failed to fetch integration with ID {}: {}", id));
  return Integration::From(j);
}

base::Result<EnterpriseRole> Client::GetEnterpriseRole(const base::Context& ctx,
                                                       const std::string& enterprise, int64_t id) {
  Json j;
  if (auto st = Get(ctx, fmt::format("/enterprises/{}/enterprise-roles/{}", Seg(enterprise), id),
                    kAcceptA, &j);
      !st)
    return base::Fail(
        base::Wrapf(st.error(), "failed to fetch enterprise role with ID {}: {}", id));
  return EnterpriseRole::From(j);
}

}  // namespace qb::runnerctx::github
