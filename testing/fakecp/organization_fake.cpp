// Organisations, memberships, the calling user, the current context and
// invitations in the fake control plane.
#include "api/error_reason.h"
#include "base/gotext.h"
#include "controlplane/v1/context.pb.h"
#include "controlplane/v1/org_invitation.pb.h"
#include "controlplane/v1/organization.pb.h"
#include "controlplane/v1/user.pb.h"
#include "fakecp/admin_fake.h"

namespace qb::fakecp::detail {

namespace pb = controlplane::v1;

namespace {

bool IsAdmin(int role) {
  return role == pb::MEMBERSHIP_ROLE_ORG_ADMIN || role == pb::MEMBERSHIP_ROLE_ORG_OWNER;
}

grpc::Status Denied(const std::string& why) {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
}

// The named organisation, for a user who must hold a role in it.
grpc::Status NamedOrg(Model& m, const Caller& c, const std::string& name, bool owner_only,
                      FakeOrg** out) {
  FakeOrg* o = m.OrgByName(name);
  if (!o) return NotFound("organization " + name);
  FakeMembership* ms = m.Membership(o->item.id(), c.user_id);
  if (!ms)
    return api::StatusWithReason(grpc::StatusCode::PERMISSION_DENIED,
                                 "user is not a member of the organization " + name,
                                 "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG");
  if (owner_only ? ms->role != pb::MEMBERSHIP_ROLE_ORG_OWNER : !IsAdmin(ms->role))
    return Denied(owner_only ? "only organization owners can do this"
                             : "only organization admins and owners can do this");
  *out = o;
  return grpc::Status::OK;
}

bool Contains(const std::string& hay, const std::string& needle) {
  return base::AsciiLower(hay).find(base::AsciiLower(needle)) != std::string::npos;
}

pb::OrgInvitationItem InvitationMessage(Model& m, const FakeInvitation& i) {
  pb::OrgInvitationItem out;
  out.set_id(i.id);
  *out.mutable_created_at() = TimestampOf(i.created_at);
  out.set_receiver_email(i.receiver);
  if (FakeUser* u = m.UserByID(i.sender_id)) *out.mutable_sender() = m.UserMessage(*u);
  if (FakeOrg* o = m.OrgByID(i.org_id)) *out.mutable_organization() = o->item;
  out.set_status(i.status);
  out.set_role(static_cast<pb::MembershipRole>(i.role));
  return out;
}

}  // namespace

void InstallOrganizationServices(FakeServer& cp, std::shared_ptr<Model> model) {
  const std::string org = "/controlplane.v1.OrganizationService/";
  Serve<pb::OrganizationServiceCreateRequest, pb::OrganizationServiceCreateResponse>(
      cp, model, org + "Create", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        if (m.OrgByName(req.name())) return AlreadyExists("organization " + req.name());
        FakeOrg o;
        o.item.set_id(NewUUID());
        o.item.set_name(req.name());
        *o.item.mutable_created_at() = TimestampOf(Clock::now());
        m.orgs.push_back(o);
        bool has_current = false;
        for (const auto& ms : m.memberships) has_current |= ms.user_id == c.user_id && ms.current;
        m.memberships.push_back({NewUUID(), o.item.id(), c.user_id, pb::MEMBERSHIP_ROLE_ORG_OWNER,
                                 !has_current, Clock::now(), Clock::now()});
        *resp->mutable_result() = o.item;
        return grpc::Status::OK;
      });
  Serve<pb::OrganizationServiceUpdateRequest, pb::OrganizationServiceUpdateResponse>(
      cp, model, org + "Update", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        FakeOrg* o = nullptr;
        if (auto st = NamedOrg(m, c, req.name(), false, &o); !st.ok()) return st;
        pb::OrgItem& it = o->item;
        if (req.has_block_on_policy_violation())
          it.set_default_policy_violation_strategy(
              req.block_on_policy_violation()
                  ? pb::OrgItem::POLICY_VIOLATION_BLOCKING_STRATEGY_BLOCK
                  : pb::OrgItem::POLICY_VIOLATION_BLOCKING_STRATEGY_ADVISORY);
        if (req.update_policies_allowed_hostnames())
          *it.mutable_policy_allowed_hostnames() = req.policies_allowed_hostnames();
        if (req.has_prevent_implicit_workflow_creation())
          it.set_prevent_implicit_workflow_creation(req.prevent_implicit_workflow_creation());
        if (req.has_restrict_contract_creation_to_org_admins())
          it.set_restrict_contract_creation_to_org_admins(
              req.restrict_contract_creation_to_org_admins());
        if (req.has_api_token_max_days_inactive()) {
          if (req.api_token_max_days_inactive() < 0 || req.api_token_max_days_inactive() > 365)
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "api_token_max_days_inactive must be between 0 and 365");
          it.set_api_token_max_days_inactive(req.api_token_max_days_inactive());
        }
        if (req.has_enable_ai_agent_collector())
          it.set_enable_ai_agent_collector(req.enable_ai_agent_collector());
        if (req.has_block_attestations_on_released_versions())
          it.set_block_attestations_on_released_versions(
              req.block_attestations_on_released_versions());
        if (req.has_skip_runner_env_vars()) it.set_skip_runner_env_vars(req.skip_runner_env_vars());
        if (req.has_env_var_redaction()) {
          if (req.env_var_redaction().type() == pb::EnvVarRedaction::TYPE_UNSPECIFIED)
            it.clear_env_var_redaction();
          else
            *it.mutable_env_var_redaction() = req.env_var_redaction();
        }
        *it.mutable_updated_at() = TimestampOf(Clock::now());
        *resp->mutable_result() = it;
        return grpc::Status::OK;
      });
  Serve<pb::OrganizationServiceDeleteRequest, pb::OrganizationServiceDeleteResponse>(
      cp, model, org + "Delete", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeOrg* o = nullptr;
        if (auto st = NamedOrg(m, c, req.name(), true, &o); !st.ok()) return st;
        std::string id = o->item.id();
        std::erase_if(m.memberships, [&](const auto& x) { return x.org_id == id; });
        std::erase_if(m.workflows, [&](const auto& x) { return x.org_id == id; });
        std::erase_if(m.contracts, [&](const auto& x) { return x.org_id == id; });
        std::erase_if(m.tokens, [&](const auto& x) { return x.org_id == id; });
        std::erase_if(m.cas_backends, [&](const auto& x) { return x.org_id == id; });
        std::erase_if(m.orgs, [&](const auto& x) { return x.item.id() == id; });
        return grpc::Status::OK;
      });
  Serve<pb::OrganizationServiceListMembershipsRequest,
        pb::OrganizationServiceListMembershipsResponse>(
      cp, model, org + "ListMemberships", Access::kUserOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        std::vector<const FakeMembership*> found;
        for (const auto& ms : m.memberships) {
          if (ms.org_id != c.org_id) continue;
          if (req.has_membership_id() && ms.id != req.membership_id()) continue;
          if (req.has_role() && ms.role != req.role()) continue;
          FakeUser* u = m.UserByID(ms.user_id);
          if (req.has_name() &&
              !(u && (Contains(u->first_name, req.name()) || Contains(u->last_name, req.name()))))
            continue;
          if (req.has_email() && !(u && Contains(u->email, req.email()))) continue;
          found.push_back(&ms);
        }
        for (const FakeMembership* ms :
             Page(found, req.pagination().page(), req.pagination().page_size(),
                  resp->mutable_pagination()))
          *resp->add_result() = m.MembershipMessage(*ms);
        return grpc::Status::OK;
      });
  Serve<pb::OrganizationServiceDeleteMembershipRequest,
        pb::OrganizationServiceDeleteMembershipResponse>(
      cp, model, org + "DeleteMembership", Access::kUserOrg,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        auto n = std::erase_if(m.memberships, [&](const FakeMembership& x) {
          return x.id == req.membership_id() && x.org_id == c.org_id;
        });
        if (n == 0) return NotFound("membership " + req.membership_id());
        return grpc::Status::OK;
      });
  Serve<pb::OrganizationServiceUpdateMembershipRequest,
        pb::OrganizationServiceUpdateMembershipResponse>(
      cp, model, org + "UpdateMembership", Access::kUserOrg,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        for (auto& ms : m.memberships)
          if (ms.id == req.membership_id() && ms.org_id == c.org_id) {
            ms.role = req.role();
            ms.updated_at = Clock::now();
            *resp->mutable_result() = m.MembershipMessage(ms);
            return grpc::Status::OK;
          }
        return NotFound("membership " + req.membership_id());
      });

  const std::string user = "/controlplane.v1.UserService/";
  Serve<pb::UserServiceListMembershipsRequest, pb::UserServiceListMembershipsResponse>(
      cp, model, user + "ListMemberships", Access::kUser,
      [](Model& m, const Caller& c, const auto&, auto* resp) {
        for (const auto& ms : m.memberships)
          if (ms.user_id == c.user_id) *resp->add_result() = m.MembershipMessage(ms);
        return grpc::Status::OK;
      });
  Serve<pb::SetCurrentMembershipRequest, pb::SetCurrentMembershipResponse>(
      cp, model, user + "SetCurrentMembership", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        FakeMembership* found = nullptr;
        for (auto& ms : m.memberships)
          if (ms.id == req.membership_id() && ms.user_id == c.user_id) found = &ms;
        if (!found) return NotFound("membership " + req.membership_id());
        for (auto& ms : m.memberships)
          if (ms.user_id == c.user_id) ms.current = &ms == found;
        *resp->mutable_result() = m.MembershipMessage(*found);
        return grpc::Status::OK;
      });
  Serve<pb::DeleteMembershipRequest, pb::DeleteMembershipResponse>(
      cp, model, user + "DeleteMembership", Access::kUser,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        auto n = std::erase_if(m.memberships, [&](const FakeMembership& x) {
          return x.id == req.membership_id() && x.user_id == c.user_id;
        });
        if (n == 0) return NotFound("membership " + req.membership_id());
        return grpc::Status::OK;
      });

  Serve<pb::ContextServiceCurrentRequest, pb::ContextServiceCurrentResponse>(
      cp, model, "/controlplane.v1.ContextService/Current", Access::kAny,
      [](Model& m, const Caller& c, const auto&, auto* resp) {
        auto* r = resp->mutable_result();
        if (c.user)
          if (FakeUser* u = m.UserByID(c.user_id)) *r->mutable_current_user() = m.UserMessage(*u);
        if (c.user && !c.org_id.empty())
          if (FakeMembership* ms = m.Membership(c.org_id, c.user_id))
            *r->mutable_current_membership() = m.MembershipMessage(*ms);
        for (const auto& b : m.cas_backends)
          if (b.org_id == c.org_id && b.item.default_()) *r->mutable_current_cas_backend() = b.item;
        return grpc::Status::OK;
      });

  const std::string inv = "/controlplane.v1.OrgInvitationService/";
  Serve<pb::OrgInvitationServiceCreateRequest, pb::OrgInvitationServiceCreateResponse>(
      cp, model, inv + "Create", Access::kUserOrg,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        for (const auto& i : m.invitations)
          if (i.org_id == c.org_id && i.receiver == req.receiver_email())
            return AlreadyExists("invitation for " + req.receiver_email());
        FakeInvitation i{NewUUID(),  c.org_id,  c.user_id,   req.receiver_email(),
                         req.role(), "pending", Clock::now()};
        m.invitations.push_back(i);
        *resp->mutable_result() = InvitationMessage(m, i);
        return grpc::Status::OK;
      });
  Serve<pb::OrgInvitationServiceListSentRequest, pb::OrgInvitationServiceListSentResponse>(
      cp, model, inv + "ListSent", Access::kUserOrgRead,
      [](Model& m, const Caller& c, const auto&, auto* resp) {
        for (const auto& i : m.invitations)
          if (i.org_id == c.org_id) *resp->add_result() = InvitationMessage(m, i);
        return grpc::Status::OK;
      });
  Serve<pb::OrgInvitationServiceRevokeRequest, pb::OrgInvitationServiceRevokeResponse>(
      cp, model, inv + "Revoke", Access::kUserOrg,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        auto n = std::erase_if(m.invitations, [&](const FakeInvitation& x) {
          return x.id == req.id() && x.org_id == c.org_id;
        });
        if (n == 0) return NotFound("invitation " + req.id());
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakecp::detail
