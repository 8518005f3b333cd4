// Who is calling: the current-context query (user, current membership and
// its organisation, default CAS backend) and the deletion of the caller's
// own account, with the plain records of users, organisations, memberships
// and CAS backends that the administration commands share, and the role
// vocabulary.
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   admin::ConfigContextItem ctx = TRY(admin::ConfigCurrentContext(opts, {}));
//   if (ctx.current_membership) use(ctx.current_membership->org.name);
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/call_channel.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "frame/root.h"

namespace controlplane::v1 {
class User;
class OrgItem;
class OrgMembershipItem;
class CASBackendItem;
}  // namespace controlplane::v1

namespace qb::admin {

struct UserItem {
  std::string id;
  std::string email;
  std::string first_name;
  std::string last_name;
  base::TimePoint created_at{};
  bool instance_admin = false;

  // "First Last <email>", the e-mail alone without a name, and
  // " (Instance admin)" for instance administrators.
  std::string PrintUserProfileWithEmail() const;
};

struct EnvVarRedactionItem {
  std::string mode;  // "known-identity" or "custom"
  std::vector<std::string> env_vars;
};

struct OrgItem {
  std::string id;
  std::string name;
  base::TimePoint created_at{};
  std::string policy_violation_blocking_strategy = "ADVISORY";  // or "ENFORCED"
  std::vector<std::string> policy_allowed_hostnames;
  bool prevent_implicit_workflow_creation = false;
  std::optional<std::string> api_token_max_days_inactive;
  bool enable_ai_agent_collector = false;
  bool block_attestations_on_released_versions = false;
  bool skip_runner_env_vars = false;
  std::optional<EnvVarRedactionItem> env_var_redaction;
};

// Role labels, in the order of AvailableRoles().
using Role = std::string;
const std::vector<Role>& AvailableRoles();
// "admin, owner, viewer" for the first three.
std::string RolesText(size_t count = 5);
int StringToPbRole(const std::string& label);  // MEMBERSHIP_ROLE_UNSPECIFIED for others
std::string PbRoleToString(int role);          // empty for others

struct MembershipItem {
  std::string id;
  bool current = false;  // the control plane's default organisation of the user
  base::TimePoint created_at{};
  base::TimePoint updated_at{};
  OrgItem org;
  std::optional<UserItem> user;
  Role role;
};

struct CASBackendLimits {
  int64_t max_bytes = 0;
};

struct CASBackendItem {
  std::string id;
  std::string name;
  std::string location;
  std::string description;
  std::string provider;
  bool is_default = false;
  bool fallback = false;
  bool is_inline = false;
  std::optional<CASBackendLimits> limits;
  std::string validation_status;  // "valid", "invalid" or empty
  std::optional<std::string> validation_error;
  base::TimePoint created_at{};
  base::TimePoint validated_at{};
};

struct ConfigContextItem {
  std::optional<UserItem> current_user;
  std::optional<MembershipItem> current_membership;
  std::optional<CASBackendItem> current_cas_backend;
};

base::Json ToJson(const UserItem& v);
base::Json ToJson(const EnvVarRedactionItem& v);
base::Json ToJson(const OrgItem& v);
base::Json ToJson(const MembershipItem& v);
base::Json ToJson(const CASBackendItem& v);
base::Json ToJson(const ConfigContextItem& v);

// Converters from the control plane's messages; an absent message gives
// no record.
std::optional<UserItem> UserItemOf(const controlplane::v1::User* u);
OrgItem OrgItemOf(const controlplane::v1::OrgItem& o);
std::optional<MembershipItem> MembershipItemOf(const controlplane::v1::OrgMembershipItem* m);
std::optional<CASBackendItem> CASBackendItemOf(const controlplane::v1::CASBackendItem* b);

// The failure of an action whose options hold no control-plane connection.
std::unexpected<base::Error> NoConnection();

// The time of a protocol timestamp, the epoch when it is missing. A
// timestamp names any year from 1 to 9999: one past the years a nanosecond
// count holds stands at the nearest end of them, as a parsed time does.
template <class Ts>
base::TimePoint TimeOf(const Ts& t) {
  // Seconds kept three short of the end leave room for any nanos field.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 3;
  if (t.seconds() > kLast) return base::TimePoint::max();
  if (t.seconds() < -kLast) return base::TimePoint::min();
  return base::TimePoint(std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos()));
}

// The call's failure comes back unchanged.
base::Result<ConfigContextItem> ConfigCurrentContext(const frame::ActionsOpts& opts,
                                                     const api::CallContext& ctx);

// Sent without a deadline: the deletion must not be cut short half-way.
base::Status DeleteAccount(const frame::ActionsOpts& opts);

}  // namespace qb::admin
