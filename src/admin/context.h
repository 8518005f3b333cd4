// Who is calling: the current-context query (user, current membership and
// its organisation, default CAS backend) and the deletion of the caller's
// own account, with the plain records they return.
//
//   admin::ConfigCurrentContext q(*frame::GlobalActionOpts());
//   admin::ConfigContextItem ctx = TRY(q.Run({}));
//   if (ctx.current_membership) use(ctx.current_membership->org.name);
#pragma once

#include <optional>
#include <string>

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
};

struct OrgItem {
  std::string id;
  std::string name;
  base::TimePoint created_at{};
};

struct MembershipItem {
  std::string id;
  bool current = false;
  OrgItem org;
};

struct CASBackendItem {
  std::string id;
  std::string name;
  std::string provider;
  bool is_inline = false;
};

struct ConfigContextItem {
  std::optional<UserItem> current_user;
  std::optional<MembershipItem> current_membership;
  std::optional<CASBackendItem> current_cas_backend;
};

base::Json ToJson(const UserItem& v);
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

class ConfigCurrentContext {
 public:
  explicit ConfigCurrentContext(const frame::ActionsOpts& opts) : opts_(opts) {}
  // The call's failure comes back unchanged.
  base::Result<ConfigContextItem> Run(const api::CallContext& ctx);

 private:
  const frame::ActionsOpts& opts_;
};

class DeleteAccount {
 public:
  explicit DeleteAccount(const frame::ActionsOpts& opts) : opts_(opts) {}
  // Sent without a deadline: the deletion must not be cut short half-way.
  base::Status Run();

 private:
  const frame::ActionsOpts& opts_;
};

}  // namespace qb::admin
