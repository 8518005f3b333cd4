#include "admin/context.h"

#include "base/url_credentials.h"
#include "controlplane/v1/auth.grpc.pb.h"
#include "controlplane/v1/context.grpc.pb.h"
#include "frame/connection.h"

namespace qb::admin {

namespace pb = controlplane::v1;

std::unexpected<base::Error> NoConnection() {
  return base::Fail("no connection to the control plane");
}

std::string UserItem::PrintUserProfileWithEmail() const {
  std::string name;
  if (!first_name.empty() && !last_name.empty())
    name = first_name + " " + last_name;
  else
    name = first_name.empty() ? last_name : first_name;
  std::string out = name.empty() ? email : name + " <" + email + ">";
  if (instance_admin) out += " (Instance admin)";
  return out;
}

const std::vector<Role>& AvailableRoles() {
  static const std::vector<Role> roles = {"admin", "owner", "viewer", "member", "contributor"};
  return roles;
}

std::string RolesText(size_t count) {
  std::string out;
  const auto& roles = AvailableRoles();
  for (size_t i = 0; i < count && i < roles.size(); i++) out += (i ? ", " : "") + roles[i];
  return out;
}

int StringToPbRole(const std::string& label) {
  if (label == "admin") return pb::MEMBERSHIP_ROLE_ORG_ADMIN;
  if (label == "owner") return pb::MEMBERSHIP_ROLE_ORG_OWNER;
  if (label == "viewer") return pb::MEMBERSHIP_ROLE_ORG_VIEWER;
  if (label == "member") return pb::MEMBERSHIP_ROLE_ORG_MEMBER;
  if (label == "contributor") return pb::MEMBERSHIP_ROLE_ORG_CONTRIBUTOR;
  return pb::MEMBERSHIP_ROLE_UNSPECIFIED;
}

std::string PbRoleToString(int role) {
  switch (role) {
    case pb::MEMBERSHIP_ROLE_ORG_ADMIN:
      return "admin";
    case pb::MEMBERSHIP_ROLE_ORG_OWNER:
      return "owner";
    case pb::MEMBERSHIP_ROLE_ORG_VIEWER:
      return "viewer";
    case pb::MEMBERSHIP_ROLE_ORG_MEMBER:
      return "member";
    case pb::MEMBERSHIP_ROLE_ORG_CONTRIBUTOR:
      return "contributor";
    default:
      return "";
  }
}

base::Json ToJson(const UserItem& v) {
  base::Json j = {{"id", v.id},
                  {"email", v.email},
                  {"firstName", v.first_name},
                  {"lastName", v.last_name},
                  {"createdAt", base::FormatRFC3339Nano(v.created_at)}};
  if (v.instance_admin) j["instanceAdmin"] = true;
  return j;
}

base::Json ToJson(const EnvVarRedactionItem& v) {
  base::Json j = {{"mode", v.mode}};
  if (!v.env_vars.empty()) j["envVars"] = v.env_vars;
  return j;
}

base::Json ToJson(const OrgItem& v) {
  base::Json j = {{"id", v.id},
                  {"name", v.name},
                  {"createdAt", base::FormatRFC3339Nano(v.created_at)},
                  {"policyViolationBlockingStrategy", v.policy_violation_blocking_strategy}};
  if (!v.policy_allowed_hostnames.empty()) j["policyAllowedHostnames"] = v.policy_allowed_hostnames;
  j["preventImplicitWorkflowCreation"] = v.prevent_implicit_workflow_creation;
  if (v.api_token_max_days_inactive) j["apiTokenMaxDaysInactive"] = *v.api_token_max_days_inactive;
  j["enableAiAgentCollector"] = v.enable_ai_agent_collector;
  j["blockAttestationsOnReleasedVersions"] = v.block_attestations_on_released_versions;
  j["skipRunnerEnvVars"] = v.skip_runner_env_vars;
  if (v.env_var_redaction) j["envVarRedaction"] = ToJson(*v.env_var_redaction);
  return j;
}

base::Json ToJson(const MembershipItem& v) {
  return {{"id", v.id},
          {"current", v.current},
          {"joinedAt", base::FormatRFC3339Nano(v.created_at)},
          {"updatedAt", base::FormatRFC3339Nano(v.updated_at)},
          {"org", ToJson(v.org)},
          {"user", v.user ? ToJson(*v.user) : base::Json(nullptr)},
          {"role", v.role}};
}

base::Json ToJson(const CASBackendItem& v) {
  base::Json j = {{"id", v.id},
                  {"name", v.name},
                  {"location", v.location},
                  {"description", v.description},
                  {"provider", v.provider},
                  {"default", v.is_default},
                  {"fallback", v.fallback},
                  {"inline", v.is_inline}};
  j["limits"] = v.limits ? base::Json{{"MaxBytes", v.limits->max_bytes}} : base::Json(nullptr);
  j["validationStatus"] = v.validation_status;
  if (v.validation_error) j["validationError"] = *v.validation_error;
  j["createdAt"] = base::FormatRFC3339Nano(v.created_at);
  j["validatedAt"] = base::FormatRFC3339Nano(v.validated_at);
  return j;
}

base::Json ToJson(const ConfigContextItem& v) {
  auto opt = [](const auto& o) { return o ? ToJson(*o) : base::Json(nullptr); };
  return {{"currentUser", opt(v.current_user)},
          {"currentMembership", opt(v.current_membership)},
          {"currentCASBackend", opt(v.current_cas_backend)}};
}

std::optional<UserItem> UserItemOf(const pb::User* u) {
  if (!u) return std::nullopt;
  return UserItem{u->id(),
                  u->email(),
                  u->first_name(),
                  u->last_name(),
                  TimeOf(u->created_at()),
                  u->instance_admin()};
}

OrgItem OrgItemOf(const pb::OrgItem& o) {
  OrgItem out;
  out.id = o.id();
  out.name = o.name();
  out.created_at = TimeOf(o.created_at());
  out.policy_violation_blocking_strategy =
      o.default_policy_violation_strategy() == pb::OrgItem::POLICY_VIOLATION_BLOCKING_STRATEGY_BLOCK
          ? "ENFORCED"
          : "ADVISORY";
  out.policy_allowed_hostnames.assign(o.policy_allowed_hostnames().begin(),
                                      o.policy_allowed_hostnames().end());
  out.prevent_implicit_workflow_creation = o.prevent_implicit_workflow_creation();
  if (o.has_api_token_max_days_inactive())
    out.api_token_max_days_inactive = std::to_string(o.api_token_max_days_inactive());
  out.enable_ai_agent_collector = o.enable_ai_agent_collector();
  out.block_attestations_on_released_versions = o.block_attestations_on_released_versions();
  out.skip_runner_env_vars = o.skip_runner_env_vars();
  if (o.has_env_var_redaction()) {
    const auto& r = o.env_var_redaction();
    std::string mode;
    if (r.type() == pb::EnvVarRedaction::TYPE_KNOWN_IDENTITY) mode = "known-identity";
    if (r.type() == pb::EnvVarRedaction::TYPE_CUSTOM) mode = "custom";
    if (!mode.empty())
      out.env_var_redaction = EnvVarRedactionItem{mode, {r.env_vars().begin(), r.env_vars().end()}};
  }
  return out;
}

std::optional<MembershipItem> MembershipItemOf(const pb::OrgMembershipItem* m) {
  if (!m) return std::nullopt;
  MembershipItem out;
  out.id = m->id();
  out.current = m->current();
  out.created_at = TimeOf(m->created_at());
  out.updated_at = TimeOf(m->updated_at());
  out.org = OrgItemOf(m->org());
  out.user = UserItemOf(m->has_user() ? &m->user() : nullptr);
  out.role = PbRoleToString(m->role());
  return out;
}

std::optional<CASBackendItem> CASBackendItemOf(const pb::CASBackendItem* b) {
  if (!b) return std::nullopt;
  CASBackendItem out;
  out.id = b->id();
  out.name = b->name();
  // A repository address may carry its password ("oci://robot:pw@host"):
  // what is shown of a backend never does.
  out.location = base::MaskUrlPasswords(b->location());
  out.description = b->description();
  out.provider = b->provider();
  out.is_default = b->default_();
  out.fallback = b->fallback();
  out.is_inline = b->is_inline();
  if (b->has_limits()) out.limits = CASBackendLimits{b->limits().max_bytes()};
  if (b->validation_status() == pb::CASBackendItem::VALIDATION_STATUS_OK)
    out.validation_status = "valid";
  else if (b->validation_status() == pb::CASBackendItem::VALIDATION_STATUS_INVALID)
    out.validation_status = "invalid";
  if (b->has_validation_error()) out.validation_error = b->validation_error();
  out.created_at = TimeOf(b->created_at());
  out.validated_at = TimeOf(b->validated_at());
  return out;
}

base::Result<ConfigContextItem> ConfigCurrentContext(const frame::ActionsOpts& opts,
                                                     const api::CallContext& ctx) {
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::ContextService::Stub::Current,
                                           pb::ContextServiceCurrentRequest{}, ctx));
  ConfigContextItem item;
  if (!resp.has_result()) return item;
  const auto& r = resp.result();
  item.current_user = UserItemOf(r.has_current_user() ? &r.current_user() : nullptr);
  item.current_membership =
      MembershipItemOf(r.has_current_membership() ? &r.current_membership() : nullptr);
  item.current_cas_backend =
      CASBackendItemOf(r.has_current_cas_backend() ? &r.current_cas_backend() : nullptr);
  return item;
}

base::Status DeleteAccount(const frame::ActionsOpts& opts) {
  if (!opts.cp_connection) return NoConnection();
  TRY(opts.cp_connection->Call(&pb::AuthService::Stub::DeleteAccount,
                               pb::AuthServiceDeleteAccountRequest{}));
  return base::Ok();
}

}  // namespace qb::admin
