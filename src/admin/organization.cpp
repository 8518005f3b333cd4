#include "admin/organization.h"

#include "admin/context.h"

#include <fmt/format.h>

#include "controlplane/v1/org_invitation.grpc.pb.h"
#include "controlplane/v1/organization.grpc.pb.h"
#include "controlplane/v1/user.grpc.pb.h"
#include "crafter/runners/env_vars.h"
#include "frame/connection.h"

namespace qb::admin {

namespace pb = controlplane::v1;

base::Json ToJson(const ListMembershipResult& v) {
  base::Json list = base::Json::array();
  for (const auto& m : v.memberships) list.push_back(ToJson(m));
  return {{"Memberships", list},
          {"PaginationMeta", v.pagination ? ToJson(*v.pagination) : base::Json(nullptr)}};
}

base::Json ToJson(const OrgInvitationItem& v) {
  return {{"id", v.id},
          {"receiverEmail", v.receiver_email},
          {"organization", ToJson(v.organization)},
          {"sender", v.sender ? ToJson(*v.sender) : base::Json(nullptr)},
          {"status", v.status},
          {"createdAt", base::FormatRFC3339Nano(v.created_at)},
          {"role", v.role}};
}

std::optional<OrgInvitationItem> OrgInvitationItemOf(const pb::OrgInvitationItem* m) {
  if (!m) return std::nullopt;
  OrgInvitationItem out;
  out.id = m->id();
  out.receiver_email = m->receiver_email();
  out.organization = OrgItemOf(m->organization());
  out.sender = UserItemOf(m->has_sender() ? &m->sender() : nullptr);
  out.status = m->status();
  out.created_at = TimeOf(m->created_at());
  out.role = PbRoleToString(m->role());
  return out;
}

base::Result<OrgItem> OrgCreate(const frame::ActionsOpts& opts, const std::string& name) {
  if (!opts.cp_connection) return NoConnection();
  pb::OrganizationServiceCreateRequest req;
  req.set_name(name);
  auto resp = TRY(opts.cp_connection->Call(&pb::OrganizationService::Stub::Create, req));
  return OrgItemOf(resp.result());
}

base::Status OrganizationDelete(const frame::ActionsOpts& opts, const std::string& name) {
  if (!opts.cp_connection) return NoConnection();
  pb::OrganizationServiceDeleteRequest req;
  req.set_name(name);
  TRY(opts.cp_connection->Call(&pb::OrganizationService::Stub::Delete, req));
  return base::Ok();
}

base::Result<std::vector<MembershipItem>> MembershipListOrgs(const frame::ActionsOpts& opts) {
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::UserService::Stub::ListMemberships,
                                           pb::UserServiceListMembershipsRequest{}));
  std::vector<MembershipItem> out;
  for (const auto& m : resp.result()) out.push_back(*MembershipItemOf(&m));
  return out;
}

base::Result<ListMembershipResult> MembershipListMembers(const frame::ActionsOpts& opts,
                                                         int64_t page, int64_t page_size,
                                                         const ListMembersOpts& f) {
  if (page < 1) return base::Fail("page must be greater or equal to 1");
  if (page_size < 1) return base::Fail("page-size must be greater or equal to 1");
  if (!opts.cp_connection) return NoConnection();
  pb::OrganizationServiceListMembershipsRequest req;
  if (f.membership_id) req.set_membership_id(*f.membership_id);
  if (f.name) req.set_name(*f.name);
  if (f.email) req.set_email(*f.email);
  if (f.role) req.set_role(static_cast<pb::MembershipRole>(StringToPbRole(*f.role)));
  req.mutable_pagination()->set_page(static_cast<int32_t>(page));
  req.mutable_pagination()->set_page_size(static_cast<int32_t>(page_size));
  auto resp = TRY(opts.cp_connection->Call(&pb::OrganizationService::Stub::ListMemberships, req));
  ListMembershipResult out;
  for (const auto& m : resp.result()) out.memberships.push_back(*MembershipItemOf(&m));
  const auto& p = resp.pagination();
  out.pagination = OffsetPagination{p.page(), p.page_size(), p.total_pages(), p.total_count()};
  return out;
}

base::Result<MembershipItem> MembershipSetCurrent(const frame::ActionsOpts& opts,
                                                  const std::string& id) {
  if (!opts.cp_connection) return NoConnection();
  pb::SetCurrentMembershipRequest req;
  req.set_membership_id(id);
  auto resp = TRY(opts.cp_connection->Call(&pb::UserService::Stub::SetCurrentMembership, req));
  if (!resp.has_result()) return base::Fail("the control plane returned no membership");
  return *MembershipItemOf(&resp.result());
}

base::Status MembershipLeave(const frame::ActionsOpts& opts, const std::string& id) {
  if (!opts.cp_connection) return NoConnection();
  pb::DeleteMembershipRequest req;
  req.set_membership_id(id);
  TRY(opts.cp_connection->Call(&pb::UserService::Stub::DeleteMembership, req));
  return base::Ok();
}

base::Result<MembershipItem> MembershipUpdate(const frame::ActionsOpts& opts, const std::string& id,
                                              const Role& role) {
  if (!opts.cp_connection) return NoConnection();
  pb::OrganizationServiceUpdateMembershipRequest req;
  req.set_membership_id(id);
  req.set_role(static_cast<pb::MembershipRole>(StringToPbRole(role)));
  auto resp = TRY(opts.cp_connection->Call(&pb::OrganizationService::Stub::UpdateMembership, req));
  return *MembershipItemOf(&resp.result());
}

base::Status MembershipDelete(const frame::ActionsOpts& opts, const std::string& id) {
  if (!opts.cp_connection) return NoConnection();
  pb::OrganizationServiceDeleteMembershipRequest req;
  req.set_membership_id(id);
  TRY(opts.cp_connection->Call(&pb::OrganizationService::Stub::DeleteMembership, req));
  return base::Ok();
}

base::Result<OrgInvitationItem> OrgInvitationCreate(const frame::ActionsOpts& opts,
                                                    const std::string& receiver, const Role& role) {
  if (!opts.cp_connection) return NoConnection();
  pb::OrgInvitationServiceCreateRequest req;
  req.set_receiver_email(receiver);
  req.set_role(static_cast<pb::MembershipRole>(StringToPbRole(role)));
  auto resp = TRY(opts.cp_connection->Call(&pb::OrgInvitationService::Stub::Create, req));
  return *OrgInvitationItemOf(&resp.result());
}

base::Result<std::vector<OrgInvitationItem>> OrgInvitationListSent(const frame::ActionsOpts& opts) {
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::OrgInvitationService::Stub::ListSent,
                                           pb::OrgInvitationServiceListSentRequest{}));
  std::vector<OrgInvitationItem> out;
  for (const auto& i : resp.result()) out.push_back(*OrgInvitationItemOf(&i));
  return out;
}

base::Status OrgInvitationRevoke(const frame::ActionsOpts& opts, const std::string& id) {
  if (!opts.cp_connection) return NoConnection();
  pb::OrgInvitationServiceRevokeRequest req;
  req.set_id(id);
  TRY(opts.cp_connection->Call(&pb::OrgInvitationService::Stub::Revoke, req));
  return base::Ok();
}

base::Result<OrgItem> OrgUpdate(const frame::ActionsOpts& opts, const std::string& name,
                                const OrgUpdateOpts& o) {
  pb::OrganizationServiceUpdateRequest req;
  req.set_name(name);
  if (o.block_on_policy_violation) req.set_block_on_policy_violation(*o.block_on_policy_violation);
  if (o.policies_allowed_hostnames) {
    for (const auto& h : *o.policies_allowed_hostnames) req.add_policies_allowed_hostnames(h);
    req.set_update_policies_allowed_hostnames(true);
  }
  if (o.prevent_implicit_workflow_creation)
    req.set_prevent_implicit_workflow_creation(*o.prevent_implicit_workflow_creation);
  if (o.restrict_contract_creation)
    req.set_restrict_contract_creation_to_org_admins(*o.restrict_contract_creation);
  if (o.enable_ai_agent_collector) req.set_enable_ai_agent_collector(*o.enable_ai_agent_collector);
  if (o.block_attestations_on_released_versions)
    req.set_block_attestations_on_released_versions(*o.block_attestations_on_released_versions);
  if (o.skip_runner_env_vars) req.set_skip_runner_env_vars(*o.skip_runner_env_vars);
  if (o.env_var_redaction) *req.mutable_env_var_redaction() = *o.env_var_redaction;
  if (o.api_token_max_days_inactive) {
    if (*o.api_token_max_days_inactive < 0 || *o.api_token_max_days_inactive > 365)
      return base::Fail("api_token_max_days_inactive must be between 0 and 365");
    req.set_api_token_max_days_inactive(static_cast<int32_t>(*o.api_token_max_days_inactive));
  }
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::OrganizationService::Stub::Update, req));
  return OrgItemOf(resp.result());
}

base::Result<pb::EnvVarRedaction> NewEnvVarRedactionPb(const std::string& mode,
                                                       const std::vector<std::string>& names) {
  if (!names.empty() && mode != crafter::runners::kRedactionCustom)
    return base::Fail("redacted env vars can only be set with the custom mode");
  TRY(crafter::runners::Names(mode, names));
  pb::EnvVarRedaction r;
  if (mode == crafter::runners::kRedactionCustom)
    r.set_type(pb::EnvVarRedaction::TYPE_CUSTOM);
  else if (mode == crafter::runners::kRedactionKnownIdentity)
    r.set_type(pb::EnvVarRedaction::TYPE_KNOWN_IDENTITY);
  for (const auto& n : names) r.add_env_vars(n);
  return r;
}

}  // namespace qb::admin
