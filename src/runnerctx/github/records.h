// The members of GitHub's REST answers that the runner context reads, each
// record built from one answer object (absent or mistyped members leave
// their zero value).
//
//   github::Branch b = github::Branch::From(item);
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qb::runnerctx::github {

using Json = nlohmann::json;

struct Branch {
  std::string name;
  bool protected_ = false;
  static Branch From(const Json& j);
};

struct RepositoryTag {
  std::string name;
  static RepositoryTag From(const Json& j);
};

struct SecurityAndAnalysis {
  // Feature name and its status, for the features GitHub sent, in the
  // order advanced_security, code_security, dependabot_security_updates,
  // secret_scanning, secret_scanning_push_protection.
  std::vector<std::pair<std::string, std::string>> features;
  std::optional<std::string> Status(const std::string& feature) const;
};

struct RepositoryInfo {
  std::string default_branch;
  std::optional<SecurityAndAnalysis> security_and_analysis;
  static RepositoryInfo From(const Json& j);
};

struct ImmutableReleasesSettings {
  bool enabled = false;
  bool enforced_by_owner = false;
  static ImmutableReleasesSettings From(const Json& j);
};

struct Contributor {
  std::string login;
  int64_t id = 0;
  std::string type;
  bool site_admin = false;
  int64_t contributions = 0;
  static Contributor From(const Json& j);
};

struct SimpleUser {
  int64_t id = 0;
  std::string login;
  std::optional<std::string> name;
  static SimpleUser From(const Json& j);
};

struct Team {
  int64_t id = 0;
  std::string name, slug, privacy, permission;
  static Team From(const Json& j);
};

struct App {
  std::string name, slug;
};

struct CollaboratorPerms {
  bool admin = false, maintain = false, push = false, triage = false, pull = false;
};

struct Collaborator {
  std::string login;
  int64_t id = 0;
  std::string type;
  CollaboratorPerms permissions;
  std::string role_name;
  static Collaborator From(const Json& j);
};

struct RepositoryTeam {
  int64_t id = 0;
  std::string name, slug, permission, privacy;
  std::vector<std::string> members;  // filled by the access read
  static RepositoryTeam From(const Json& j);
};

struct CustomRepositoryRole {
  std::string name, base_role;
  std::vector<std::string> permissions;
  static CustomRepositoryRole From(const Json& j);
};

struct Integration {
  int64_t id = 0;
  std::string name, slug, app_slug, target_type;
  static Integration From(const Json& j);
};

struct EnterpriseRole {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
  static EnterpriseRole From(const Json& j);
};

struct StatusCheck {
  std::string context;
  std::optional<int64_t> app_id;
};

struct RequiredStatusChecks {
  std::vector<std::string> contexts;
  std::vector<StatusCheck> checks;
  bool strict = false;
};

struct BypassPullRequestAllowances {
  std::vector<SimpleUser> users;
  std::vector<Team> teams;
  std::vector<App> apps;
};

struct RequiredPullRequestReviews {
  bool dismiss_stale_reviews = false;
  bool require_code_owner_reviews = false;
  int64_t required_approving_review_count = 0;
  bool require_last_push_approval = false;
  std::optional<BypassPullRequestAllowances> bypass_pull_request_allowances;
};

// The classic protection of one branch; each member only when GitHub sent it.
struct BranchProtection {
  std::optional<RequiredStatusChecks> required_status_checks;
  std::optional<bool> enforce_admins;
  std::optional<RequiredPullRequestReviews> required_pull_request_reviews;
  std::optional<bool> required_linear_history, allow_force_pushes, allow_deletions, block_creations,
      required_conversation_resolution, required_signatures, lock_branch, allow_fork_syncing;
  static BranchProtection From(const Json& j);
};

}  // namespace qb::runnerctx::github
