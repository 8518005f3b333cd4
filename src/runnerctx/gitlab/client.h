// The GitLab client of the runner context, over our own small GitLab REST v4
// layer (`RestLayer`: Private-Token, page/per_page, X-Next-Page, an error
// carrying the answer's message for every status but 200, 201, 202, 204 and
// 304). Above it: a not-found transport that keeps a 404's message, one
// rule (`CheckAPIResponse`) turning every outcome into `fetcher::APIError`
// or a wrapped failure, a retry loop for rate-limited answers, paging paced
// by GitLab's RateLimit-* headers, and one read per resource the fetcher
// needs. Every wait goes through `sleep`, the time through `clock`.
//
//   auto c = TRY(gitlab::NewClient(token, "", false, logger));
//   auto project = TRY(c->GetProject(ctx, "group/project"));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runnerctx/fetcher/errors.h"
#include "runnerctx/http.h"

namespace qb::runnerctx::gitlab {

using Json = nlohmann::json;
using Nanos = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr const char* kPublicAPI = "https://gitlab.com/api/v4";
inline constexpr const char* kNotFoundHeader = "X-Quillbeam-Not-Found-Message";

struct Project {
  int64_t id = 0;
  std::string name, path, path_with_namespace, namespace_full_path, description, default_branch,
      visibility, web_url, http_url, ssh_url, created_at, last_activity_at;
  bool only_allow_merge_if_all_discussions_are_resolved = false;
  std::string merge_method;
};

struct Commit {
  std::string id, short_id, title, author_name, author_email, authored_date, committer_name,
      committer_email, committed_date, created_at, message;
  std::vector<std::string> parent_ids;
  std::string web_url;
};

struct Branch {
  std::string name;
  bool merged = false, protected_ = false, default_ = false, developers_can_push = false,
       developers_can_merge = false, can_push = false;
  std::string web_url;
  Commit commit;
};

struct AccessLevel {
  int64_t id = 0;
  int64_t access_level = 0;
  std::string access_level_description;
  int64_t user_id = 0;
  int64_t group_id = 0;
};

struct InheritedAccessLevels {
  std::vector<AccessLevel> push, merge, unprotect;
};

struct ProtectedBranch {
  int64_t id = 0;
  std::string name;
  std::vector<AccessLevel> push_access_levels, merge_access_levels, unprotect_access_levels;
  bool code_owner_approval_required = false;
  InheritedAccessLevels inherited_access_levels;
  bool allow_force_push = false;
};

struct ProtectedTag {
  std::string name;
  std::vector<AccessLevel> create_access_levels;
};

struct Tag {
  std::string name;
  bool protected_ = false;
};

struct User {
  int64_t id = 0;
  std::string name, username, state, avatar_url, web_url;
};

struct Group {
  int64_t id = 0;
  std::string name, path, description, visibility;
  bool lfs_enabled = false;
  std::string avatar_url, web_url;
  bool request_access_enabled = false;
  std::string full_name, full_path;
  int64_t parent_id = 0;
};

struct ProtectedBranchRule {
  int64_t id = 0;
  std::string name;
  std::vector<AccessLevel> push_access_levels, merge_access_levels, unprotect_access_levels;
  bool code_owner_approval_required = false;
};

struct ApprovalRule {
  int64_t id = 0;
  std::string name, rule_type;
  int64_t approvals_required = 0;
  std::vector<User> users;
  std::vector<Group> groups;
  std::vector<ProtectedBranchRule> protected_branches;
  bool applies_to_all_protected_branches = false, contains_hidden_groups = false;
};

struct ProjectApprovalConfiguration {
  int64_t approvals_before_merge = 0;
  bool reset_approvals_on_push = false, disable_overriding_approvers_per_merge_request = false,
       merge_requests_author_approval = false, merge_requests_disable_committers_approval = false,
       require_password_to_approve = false;
  std::vector<ApprovalRule> approval_rules;
};

struct PushRules {
  int64_t id = 0;
  std::string created_at, commit_message_regex, commit_message_negative_regex, branch_name_regex;
  bool deny_delete_tag = false, member_check = false, prevent_secrets = false;
  std::string author_email_regex, file_name_regex;
  int64_t max_file_size = 0;
  bool commit_committer_check = false, commit_committer_name_check = false,
       reject_unsigned_commits = false;
};

struct ProjectMember {
  int64_t id = 0;
  std::string username, name, state, avatar_url, web_url;
  int64_t access_level = 0;
  std::optional<std::string> created_at, expires_at;
};

struct Contributor {
  std::string name, email;
  int64_t commits = 0, adds = 0, dels = 0;
};

enum class ProjectTier { kUnknown = 0, kPremium = 1, kFree = 2 };
std::string TierText(ProjectTier t);

struct RateLimitInfo {
  int64_t limit = 0;
  int64_t remaining = 0;
  SysTime reset{};
  std::string name;
  int64_t observed = 0;
};
RateLimitInfo GetRateLimitInfo(const HttpResponse* resp);
Nanos CalculateDelay(const RateLimitInfo& info, SysTime now);

// One call's outcome: the answer whenever one arrived, and an error for
// every status the layer does not accept (429 excepted: the retry loop
// sees it as an answer).
struct Outcome {
  std::optional<HttpResponse> resp;
  std::optional<base::Error> err;
};

// The text of a 404 body for the not-found header: a non-empty string
// "message", else a string "error", else empty.
std::string NotFoundMessage(std::string_view body);

// The GitLab REST v4 layer.
class RestLayer {
 public:
  RestLayer(std::string token, std::string base_url, bool insecure);
  // GET of `path` (below the API root) with the query already encoded.
  Outcome Get(const base::Context& ctx, const std::string& path, const std::string& query);
  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string token_;
  std::string base_url_;
  HttpClient http_;
};

// An APIError for an answer other than 200, "failed to <operation>: <cause>"
// for a failure without one, nothing otherwise.
std::optional<base::Error> CheckAPIResponse(const Outcome& out, const std::string& operation);

class Client {
 public:
  Client(std::unique_ptr<RestLayer> layer, base::Logger logger);

  SleepFunc sleep = SleepContext;
  Clock clock = SystemClock();

  base::Result<Project> GetProject(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<Branch>> GetBranches(const base::Context& ctx, int64_t id);
  base::Result<std::vector<ProtectedBranch>> GetProtectedBranches(const base::Context& ctx,
                                                                  int64_t id);
  base::Result<std::vector<ProtectedTag>> GetProtectedTags(const base::Context& ctx, int64_t id);
  base::Result<std::vector<Tag>> GetTags(const base::Context& ctx, int64_t id);
  base::Result<ProjectApprovalConfiguration> GetProjectApprovalConfiguration(
      const base::Context& ctx, int64_t id);
  // The rules of the pages that arrived, also beside an error.
  std::pair<std::vector<ApprovalRule>, std::optional<base::Error>> GetProjectApprovalRules(
      const base::Context& ctx, int64_t id);
  base::Result<PushRules> GetPushRules(const base::Context& ctx, int64_t id);
  base::Result<std::vector<ProjectMember>> GetProjectMembers(const base::Context& ctx, int64_t id);
  base::Result<std::vector<Contributor>> GetContributors(const base::Context& ctx, int64_t id);
  base::Result<bool> FileExists(const base::Context& ctx, int64_t id, const std::string& path,
                                const std::string& ref);
  base::Result<ProjectTier> GetProjectTier(const base::Context& ctx, int64_t id);

  // Internal steps, public for tests.
  Outcome DoRequestWithRetry(const base::Context& ctx, const std::string& operation,
                             const std::string& log_path, const std::function<Outcome()>& call);
  // Every page's items; on failure the items so far beside the error.
  std::pair<Json, std::optional<base::Error>> GetPaginated(const base::Context& ctx,
                                                           const std::string& operation,
                                                           const std::string& log_path,
                                                           const std::string& path);

 private:
  std::unique_ptr<RestLayer> layer_;
  base::Logger logger_;
};

// Fails with the layer's construction error.
base::Result<std::unique_ptr<Client>> NewClient(const std::string& token,
                                                const std::string& api_url, bool insecure,
                                                const base::Logger& logger);

}  // namespace qb::runnerctx::gitlab
