// Organisations, memberships and invitations: the actions behind the
// `organization` group (create, delete, the caller's memberships, the
// current organisation's members and invitations, settings update) and the
// redaction setting built from the command's flags.
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   auto page = TRY(admin::MembershipListMembers(opts, 1, 50, {.name = "ada"}));
//   auto redaction = TRY(admin::NewEnvVarRedactionPb("custom", {"DEMO_SECRET"}));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admin/context.h"
#include "admin/workflow.h"
#include "base/error.h"
#include "controlplane/v1/response_messages.pb.h"
#include "frame/root.h"

namespace controlplane::v1 {
class OrgInvitationItem;
}  // namespace controlplane::v1

namespace qb::admin {

struct ListMembershipResult {
  std::vector<MembershipItem> memberships;
  std::optional<OffsetPagination> pagination;
};

struct ListMembersOpts {
  std::optional<std::string> membership_id, name, email, role;
};

struct OrgInvitationItem {
  std::string id;
  std::string receiver_email;
  OrgItem organization;
  std::optional<UserItem> sender;
  std::string status;
  base::TimePoint created_at{};
  Role role;
};

base::Json ToJson(const ListMembershipResult& v);
base::Json ToJson(const OrgInvitationItem& v);
std::optional<OrgInvitationItem> OrgInvitationItemOf(const controlplane::v1::OrgInvitationItem* m);

base::Result<OrgItem> OrgCreate(const frame::ActionsOpts& opts, const std::string& name);

base::Status OrganizationDelete(const frame::ActionsOpts& opts, const std::string& name);

// The caller's memberships in every organisation.
base::Result<std::vector<MembershipItem>> MembershipListOrgs(const frame::ActionsOpts& opts);
// The members of the current organisation, one page.
base::Result<ListMembershipResult> MembershipListMembers(const frame::ActionsOpts& opts,
                                                         int64_t page, int64_t page_size,
                                                         const ListMembersOpts& filter);

base::Result<MembershipItem> MembershipSetCurrent(const frame::ActionsOpts& opts,
                                                  const std::string& membership_id);

base::Status MembershipLeave(const frame::ActionsOpts& opts, const std::string& membership_id);

base::Result<MembershipItem> MembershipUpdate(const frame::ActionsOpts& opts,
                                              const std::string& membership_id, const Role& role);

base::Status MembershipDelete(const frame::ActionsOpts& opts, const std::string& membership_id);

base::Result<OrgInvitationItem> OrgInvitationCreate(const frame::ActionsOpts& opts,
                                                    const std::string& receiver, const Role& role);

base::Result<std::vector<OrgInvitationItem>> OrgInvitationListSent(const frame::ActionsOpts& opts);

base::Status OrgInvitationRevoke(const frame::ActionsOpts& opts, const std::string& id);

// The settings of an update; an absent one is not sent.
struct OrgUpdateOpts {
  std::optional<bool> block_on_policy_violation;
  std::optional<std::vector<std::string>> policies_allowed_hostnames;
  std::optional<bool> prevent_implicit_workflow_creation;
  std::optional<bool> restrict_contract_creation;
  std::optional<int64_t> api_token_max_days_inactive;
  std::optional<bool> enable_ai_agent_collector;
  std::optional<bool> block_attestations_on_released_versions;
  std::optional<bool> skip_runner_env_vars;
  std::optional<controlplane::v1::EnvVarRedaction> env_var_redaction;
};

base::Result<OrgItem> OrgUpdate(const frame::ActionsOpts& opts, const std::string& name,
                                const OrgUpdateOpts& o);

// The redaction setting of a mode ("none", "known-identity", "custom") and
// names; the names are checked by the crafter's rules.
base::Result<controlplane::v1::EnvVarRedaction> NewEnvVarRedactionPb(
    const std::string& mode, const std::vector<std::string>& names);

}  // namespace qb::admin
