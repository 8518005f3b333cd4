#include "runnerctx/gitlab/client.h"

#include <fmt/format.h>

#include <charconv>

#include "base/gotext.h"
#include "base/json.h"
#include "runnerctx/json_fields.h"

namespace qb::runnerctx::gitlab {

using fetcher::APIError;
using fetcher::HeaderValue;
using namespace json_fields;
using namespace std::chrono_literals;

namespace {

std::string Dur(Nanos d) { return base::FormatDuration(d); }

// The layer's text of a failed answer: GitLab puts it in "message" (a text
// or an object of field errors) or in "error".
std::string LayerMessage(std::string_view body) {
  if (auto j = Parse(body); j && j->is_object()) {
    if (auto m = j->find("message"); m != j->end() && !m->is_null())
      return m->is_string() ? m->get<std::string>() : m->dump();
    if (auto e = j->find("error"); e != j->end() && e->is_string()) return e->get<std::string>();
    return "";
  }
  std::string s(body);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<AccessLevel> AccessLevels(const Json& j, const char* key) {
  std::vector<AccessLevel> out;
  for (const auto& a : Arr(j, key)) {
    if (!a.is_object()) continue;
    out.push_back({Int(a, "id"), Int(a, "access_level"), Str(a, "access_level_description"),
                   Int(a, "user_id"), Int(a, "group_id")});
  }
  return out;
}

Project ProjectFrom(const Json& j) {
  Project p;
  p.id = Int(j, "id");
  p.name = Str(j, "name");
  p.path = Str(j, "path");
  p.path_with_namespace = Str(j, "path_with_namespace");
  if (const Json* ns = Obj(j, "namespace")) p.namespace_full_path = Str(*ns, "full_path");
  p.description = Str(j, "description");
  p.default_branch = Str(j, "default_branch");
  p.visibility = Str(j, "visibility");
  p.web_url = Str(j, "web_url");
  p.http_url = Str(j, "http_url_to_repo");
  p.ssh_url = Str(j, "ssh_url_to_repo");
  p.created_at = Str(j, "created_at");
  p.last_activity_at = Str(j, "last_activity_at");
  p.only_allow_merge_if_all_discussions_are_resolved =
      Bool(j, "only_allow_merge_if_all_discussions_are_resolved");
  p.merge_method = Str(j, "merge_method");
  return p;
}

Branch BranchFrom(const Json& j) {
  Branch b;
  b.name = Str(j, "name");
  b.merged = Bool(j, "merged");
  b.protected_ = Bool(j, "protected");
  b.default_ = Bool(j, "default");
  b.developers_can_push = Bool(j, "developers_can_push");
  b.developers_can_merge = Bool(j, "developers_can_merge");
  b.can_push = Bool(j, "can_push");
  b.web_url = Str(j, "web_url");
  if (const Json* c = Obj(j, "commit")) {
    b.commit = {Str(*c, "id"),
                Str(*c, "short_id"),
                Str(*c, "title"),
                Str(*c, "author_name"),
                Str(*c, "author_email"),
                Str(*c, "authored_date"),
                Str(*c, "committer_name"),
                Str(*c, "committer_email"),
                Str(*c, "committed_date"),
                Str(*c, "created_at"),
                Str(*c, "message"),
                Strings(*c, "parent_ids"),
                Str(*c, "web_url")};
  }
  return b;
}

ProtectedBranch ProtectedBranchFrom(const Json& j) {
  ProtectedBranch p;
  p.id = Int(j, "id");
  p.name = Str(j, "name");
  p.push_access_levels = AccessLevels(j, "push_access_levels");
  p.merge_access_levels = AccessLevels(j, "merge_access_levels");
  p.unprotect_access_levels = AccessLevels(j, "unprotect_access_levels");
  p.code_owner_approval_required = Bool(j, "code_owner_approval_required");
  p.allow_force_push = Bool(j, "allow_force_push");
  return p;
}

ApprovalRule ApprovalRuleFrom(const Json& j) {
  ApprovalRule r;
  r.id = Int(j, "id");
  r.name = Str(j, "name");
  r.rule_type = Str(j, "rule_type");
  r.approvals_required = Int(j, "approvals_required");
  for (const auto& u : Arr(j, "users"))
    if (u.is_object())
      r.users.push_back({Int(u, "id"), Str(u, "name"), Str(u, "username"), Str(u, "state"),
                         Str(u, "avatar_url"), Str(u, "web_url")});
  for (const auto& g : Arr(j, "groups"))
    if (g.is_object())
      r.groups.push_back({Int(g, "id"), Str(g, "name"), Str(g, "path"), Str(g, "description"),
                          Str(g, "visibility"), Bool(g, "lfs_enabled"), Str(g, "avatar_url"),
                          Str(g, "web_url"), Bool(g, "request_access_enabled"), Str(g, "full_name"),
                          Str(g, "full_path"), Int(g, "parent_id")});
  for (const auto& b : Arr(j, "protected_branches"))
    if (b.is_object())
      r.protected_branches.push_back(
          {Int(b, "id"), Str(b, "name"), AccessLevels(b, "push_access_levels"),
           AccessLevels(b, "merge_access_levels"), AccessLevels(b, "unprotect_access_levels"),
           Bool(b, "code_owner_approval_required")});
  r.applies_to_all_protected_branches = Bool(j, "applies_to_all_protected_branches");
  r.contains_hidden_groups = Bool(j, "contains_hidden_groups");
  return r;
}

template <class T, class F>
std::vector<T> ListFrom(const Json& list, F from) {
  std::vector<T> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const auto& item : list)
    if (item.is_object()) out.push_back(from(item));
  return out;
}

std::optional<std::string> OptStr(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

std::string TierText(ProjectTier t) {
  switch (t) {
    case ProjectTier::kPremium:
      return "premium";
    case ProjectTier::kFree:
      return "free";
    default:
      return "unknown";
  }
}

RateLimitInfo GetRateLimitInfo(const HttpResponse* resp) {
  RateLimitInfo r;
  if (!resp) return r;
  const auto& h = resp->header;
  r.limit = ParseInt(HeaderValue(h, "RateLimit-Limit")).value_or(0);
  r.remaining = ParseInt(HeaderValue(h, "RateLimit-Remaining")).value_or(0);
  r.reset = SysTime(std::chrono::seconds(ParseInt(HeaderValue(h, "RateLimit-Reset")).value_or(0)));
  r.name = HeaderValue(h, "RateLimit-Name");
  r.observed = ParseInt(HeaderValue(h, "RateLimit-Observed")).value_or(0);
  return r;
}

Nanos CalculateDelay(const RateLimitInfo& info, SysTime now) {
  if (info.remaining <= 0 || info.remaining >= 100 || info.reset <= now) return 100ms;
  Nanos d = std::chrono::duration_cast<Nanos>(info.reset - now) / info.remaining;
  return std::min<Nanos>(d, 10s);
}

std::string NotFoundMessage(std::string_view body) {
  auto j = Parse(body);
  if (!j || !j->is_object()) return "";
  auto e = j->find("error");
  std::string error;
  if (e != j->end()) {
    if (!e->is_string()) return "";
    error = e->get<std::string>();
  }
  if (auto m = j->find("message");
      m != j->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
    return m->get<std::string>();
  return error;
}

RestLayer::RestLayer(std::string token, std::string base_url, bool insecure)
    // GitLab computes some lists (contributors of a large repository) slowly:
    // no overall limit, as GitLab's own clients set none.
    : token_(std::move(token)),
      http_(HttpOptions{.insecure = insecure, .timeout = std::chrono::seconds(0)}) {
  std::string b = base_url.empty() ? kPublicAPI : std::move(base_url);
  while (!b.empty() && b.back() == '/') b.pop_back();
  // A server address given without the API root gets it, as GitLab's own
  // clients complete it.
  if (b.size() < 7 || b.compare(b.size() - 7, 7, "/api/v4") != 0) b += "/api/v4";
  base_url_ = std::move(b);
}

Outcome RestLayer::Get(const base::Context& ctx, const std::string& path,
                       const std::string& query) {
  std::string url = base_url_ + "/" + path + (query.empty() ? "" : "?" + query);
  auto resp = http_.Get(ctx, url, {{"Private-Token", token_}, {"Accept", "application/json"}});
  if (!resp) return {std::nullopt, resp.error()};
  Outcome out;
  int st = resp->status;
  if (st == 404) {
    // What GitLab's client would drop: the message of a not-found answer.
    std::string_view head(resp->body);
    head = head.substr(0, 4096);
    resp->header[kNotFoundHeader] = {NotFoundMessage(head)};
    out.err = base::Error::New(fmt::format("GET {}: 404", path));
  } else if (st != 200 && st != 201 && st != 202 && st != 204 && st != 304 && st != 429) {
    std::string message = LayerMessage(resp->body);
    std::string text = fmt::format("GET {}: {} {}", path, st, message);
    out.err = base::Error::WithPayload(std::move(message), std::move(text));
  }
  out.resp = std::move(*resp);
  return out;
}

std::optional<base::Error> CheckAPIResponse(const Outcome& out, const std::string& operation) {
  if (out.resp && out.resp->status != 200) {
    std::string message;
    if (out.err)
      if (const std::string* m = out.err->Payload<std::string>()) message = *m;
    if (out.resp->status == 404) {
      std::string nf = HeaderValue(out.resp->header, kNotFoundHeader);
      if (!nf.empty()) message = nf;
    }
    APIError e = fetcher::NewAPIError(out.resp->status, "");
    e.message = fetcher::CleanAPIErrorMessage(message);
    e.header = out.resp->header;
    return fetcher::MakeError(std::move(e));
  }
  if (out.err) return base::Wrapf(*out.err, "failed to {}: {}", operation);
  return std::nullopt;
}

Client::Client(std::unique_ptr<RestLayer> layer, base::Logger logger)
    : layer_(std::move(layer)), logger_(std::move(logger)) {}

base::Result<std::unique_ptr<Client>> NewClient(const std::string& token,
                                                const std::string& api_url, bool insecure,
                                                const base::Logger& logger) {
  if (!api_url.empty() && api_url.rfind("http://", 0) != 0 && api_url.rfind("https://", 0) != 0)
    return base::Failf("invalid base URL {}: the scheme must be http or https",
                       base::Quote(api_url));
  return std::make_unique<Client>(std::make_unique<RestLayer>(token, api_url, insecure), logger);
}

Outcome Client::DoRequestWithRetry(const base::Context& ctx, const std::string& operation,
                                   const std::string& log_path,
                                   const std::function<Outcome()>& call) {
  Nanos backoff = 1s;
  for (int attempt = 1;; ++attempt) {
    Outcome out = call();
    if (out.err) return out;
    if (out.resp && out.resp->status != 429) return out;
    if (attempt == 4) {
      logger_.Error("request failed after all retries",
                    {{"operation", operation}, {"path", log_path}, {"attempts", 4}});
      return out;
    }
    Nanos wait;
    std::string source;
    auto ra = out.resp ? ParseInt(HeaderValue(out.resp->header, "Retry-After")) : std::nullopt;
    if (ra && *ra > 0) {
      wait = std::chrono::seconds(std::min<int64_t>(*ra, 86400));
      source = "Retry-After header";
    } else {
      wait = backoff;
      backoff *= 2;
      source = "exponential backoff";
    }
    logger_.Warn("rate limited, waiting before retry", {{"operation", operation},
                                                        {"path", log_path},
                                                        {"attempt", attempt},
                                                        {"wait_duration", Dur(wait)},
                                                        {"delay_source", source}});
    // An ended context is the outcome, not the 429 it interrupted.
    if (auto st = sleep(ctx, wait); !st) return {std::nullopt, st.error()};
  }
}

std::pair<Json, std::optional<base::Error>> Client::GetPaginated(const base::Context& ctx,
                                                                 const std::string& operation,
                                                                 const std::string& log_path,
                                                                 const std::string& path) {
  logger_.Debug("starting pagination",
                {{"operation", operation}, {"path", log_path}, {"per_page", 100}});
  Json all = Json::array();
  int64_t page = 1;
  int pages = 0;
  while (true) {
    auto start = std::chrono::steady_clock::now();
    Outcome out = DoRequestWithRetry(ctx, operation, log_path, [&] {
      return layer_->Get(ctx, path, fmt::format("page={}&per_page=100", page));
    });
    std::optional<base::Error> err = CheckAPIResponse(out, operation);
    std::optional<Json> items;
    if (!err) {
      items = Parse(out.resp->body);
      if (items && items->is_null()) items = Json::array();
      if (!items || !items->is_array())
        err = base::Wrap(fmt::format("failed to {}", operation),
                         base::Error::New("the answer is not a JSON array"));
    }
    if (err) {
      logger_.Error("pagination failed",
                    {{"error", *err}, {"operation", operation}, {"path", log_path}});
      return {std::move(all), err};
    }
    ++pages;
    RateLimitInfo info = GetRateLimitInfo(&*out.resp);
    base::LogFields f = {{"path", log_path},
                         {"page", pages},
                         {"items", static_cast<long long>(items->size())},
                         {"rate_limit_remaining", static_cast<long long>(info.remaining)},
                         {"duration", Dur(std::chrono::steady_clock::now() - start)}};
    if (!info.name.empty()) f.emplace_back("rate_limit_type", info.name);
    if (info.observed > 0)
      f.emplace_back("rate_limit_observed", static_cast<long long>(info.observed));
    logger_.Debug("fetched page", f);
    for (auto& item : *items) all.push_back(std::move(item));
    auto next = ParseInt(HeaderValue(out.resp->header, "X-Next-Page"));
    if (!next || *next <= 0) break;
    if (pages >= kMaxPages) {
      base::Error e = PageBoundError(operation, pages, all.size());
      logger_.Error("pagination failed",
                    {{"error", e}, {"operation", operation}, {"path", log_path}});
      return {std::move(all), e};
    }
    page = *next;
    SysTime now = clock();
    if (info.remaining == 0 && info.reset > now) {
      Nanos w = std::chrono::duration_cast<Nanos>(info.reset - now) + 1s;
      logger_.Warn("rate limit exhausted, waiting for reset", {{"wait_duration", Dur(w)}});
      if (auto st = sleep(ctx, w); !st) return {std::move(all), st.error()};
      now = clock();
    }
    Nanos d = CalculateDelay(info, now);
    if (d > 100ms)
      logger_.Debug(
          "applying adaptive rate limit delay",
          {{"delay", Dur(d)}, {"rate_limit_remaining", static_cast<long long>(info.remaining)}});
    if (auto st = sleep(ctx, d); !st) return {std::move(all), st.error()};
  }
  logger_.Debug("pagination complete", {{"operation", operation},
                                        {"path", log_path},
                                        {"total_pages", pages},
                                        {"total_items", static_cast<long long>(all.size())}});
  return {std::move(all), std::nullopt};
}

namespace {

std::string ProjectPath(int64_t id) { return fmt::format("projects/{}", id); }
std::string LogPath(const char* fmt_path, int64_t id) {
  return fmt::format(fmt::runtime(fmt_path), id);
}

}  // namespace

base::Result<Project> Client::GetProject(const base::Context& ctx, const std::string& id) {
  Outcome out = layer_->Get(ctx, "projects/" + PathEscape(id), "");
  if (auto e = CheckAPIResponse(out, "get project")) return base::Fail(*e);
  auto j = Parse(out.resp->body);
  if (!j || !j->is_object())
    return base::Fail(
        base::Wrap("failed to get project", base::Error::New("the answer is not a JSON object")));
  return ProjectFrom(*j);
}

#define QB_GITLAB_LIST(Method, Type, op, suffix, ...)                                        \
  base::Result<std::vector<Type>> Client::Method(const base::Context& ctx, int64_t id) {     \
    auto [items, err] =                                                                      \
        GetPaginated(ctx, op, LogPath("/projects/{}" suffix, id), ProjectPath(id) + suffix); \
    if (err) return base::Fail(*err);                                                        \
    return ListFrom<Type>(items, __VA_ARGS__);                                               \
  }

QB_GITLAB_LIST(GetBranches, Branch, "get branches", "/repository/branches", BranchFrom)
QB_GITLAB_LIST(GetProtectedBranches, ProtectedBranch, "get protected branches",
               "/protected_branches", ProtectedBranchFrom)
QB_GITLAB_LIST(GetProtectedTags, ProtectedTag, "get protected tags", "/protected_tags",
               [](const Json& j) {
                 return ProtectedTag{Str(j, "name"), AccessLevels(j, "create_access_levels")};
               })
QB_GITLAB_LIST(GetTags, Tag, "get tags", "/repository/tags", [](const Json& j) {
  return Tag{Str(j, "name"), Bool(j, "protected")};
})
QB_GITLAB_LIST(GetProjectMembers, ProjectMember, "get project members", "/members",
               [](const Json& j) {
                 return ProjectMember{
                     Int(j, "id"),           Str(j, "username"),      Str(j, "name"),
                     Str(j, "state"),        Str(j, "avatar_url"),    Str(j, "web_url"),
                     Int(j, "access_level"), OptStr(j, "created_at"), OptStr(j, "expires_at")};
               })
QB_GITLAB_LIST(GetContributors, Contributor, "get contributors", "/repository/contributors",
               [](const Json& j) {
                 return Contributor{Str(j, "name"), Str(j, "email"), Int(j, "commits"),
                                    Int(j, "additions"), Int(j, "deletions")};
               })
#undef QB_GITLAB_LIST

base::Result<ProjectApprovalConfiguration> Client::GetProjectApprovalConfiguration(
    const base::Context& ctx, int64_t id) {
  Outcome out = layer_->Get(ctx, ProjectPath(id) + "/approvals", "");
  if (auto e = CheckAPIResponse(out, "get project approval configuration")) return base::Fail(*e);
  Json j = Parse(out.resp->body).value_or(Json::object());
  ProjectApprovalConfiguration c;
  c.approvals_before_merge = Int(j, "approvals_before_merge");
  c.reset_approvals_on_push = Bool(j, "reset_approvals_on_push");
  c.disable_overriding_approvers_per_merge_request =
      Bool(j, "disable_overriding_approvers_per_merge_request");
  c.merge_requests_author_approval = Bool(j, "merge_requests_author_approval");
  c.merge_requests_disable_committers_approval =
      Bool(j, "merge_requests_disable_committers_approval");
  c.require_password_to_approve = Bool(j, "require_password_to_approve");
  return c;
}

std::pair<std::vector<ApprovalRule>, std::optional<base::Error>> Client::GetProjectApprovalRules(
    const base::Context& ctx, int64_t id) {
  auto [items, err] =
      GetPaginated(ctx, "get project approval rules", LogPath("/projects/{}/approval_rules", id),
                   ProjectPath(id) + "/approval_rules");
  return {ListFrom<ApprovalRule>(items, ApprovalRuleFrom), err};
}

base::Result<PushRules> Client::GetPushRules(const base::Context& ctx, int64_t id) {
  Outcome out = layer_->Get(ctx, ProjectPath(id) + "/push_rule", "");
  if (auto e = CheckAPIResponse(out, "get project push rules")) return base::Fail(*e);
  // GitLab answers null when the project holds no push rule.
  Json j = Parse(out.resp->body).value_or(Json());
  PushRules p;
  if (!j.is_object()) return p;
  p.id = Int(j, "id");
  p.created_at = Str(j, "created_at");
  p.commit_message_regex = Str(j, "commit_message_regex");
  p.commit_message_negative_regex = Str(j, "commit_message_negative_regex");
  p.branch_name_regex = Str(j, "branch_name_regex");
  p.deny_delete_tag = Bool(j, "deny_delete_tag");
  p.member_check = Bool(j, "member_check");
  p.prevent_secrets = Bool(j, "prevent_secrets");
  p.author_email_regex = Str(j, "author_email_regex");
  p.file_name_regex = Str(j, "file_name_regex");
  p.max_file_size = Int(j, "max_file_size");
  p.commit_committer_check = Bool(j, "commit_committer_check");
  p.commit_committer_name_check = Bool(j, "commit_committer_name_check");
  p.reject_unsigned_commits = Bool(j, "reject_unsigned_commits");
  return p;
}

base::Result<bool> Client::FileExists(const base::Context& ctx, int64_t id, const std::string& path,
                                      const std::string& ref) {
  Outcome out =
      layer_->Get(ctx, fmt::format("projects/{}/repository/files/{}", id, PathEscape(path)),
                  "ref=" + QueryEscape(ref));
  if (out.resp && out.resp->status == 404) return false;
  if (auto e = CheckAPIResponse(out, "check file " + path)) return base::Fail(*e);
  return true;
}

base::Result<ProjectTier> Client::GetProjectTier(const base::Context& ctx, int64_t id) {
  Outcome out = layer_->Get(ctx, ProjectPath(id), "");
  if (auto e = CheckAPIResponse(out, "get project tier")) return base::Fail(*e);
  auto j = Parse(out.resp->body);
  if (!j || !j->is_object())
    return base::Fail(
        base::Wrap("decoding project", base::Error::New("the answer is not a JSON object")));
  return j->contains("approvals_before_merge") ? ProjectTier::kPremium : ProjectTier::kFree;
}

}  // namespace qb::runnerctx::gitlab
