#include "admin/context.h"

#include "controlplane/v1/auth.grpc.pb.h"
#include "controlplane/v1/context.grpc.pb.h"
#include "frame/connection.h"

namespace qb::admin {

namespace pb = controlplane::v1;

namespace {

base::TimePoint TimeOf(const google::protobuf::Timestamp& t) {
  return base::TimePoint(std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos()));
}

std::unexpected<base::Error> NoConnection() { return base::Fail("no control-plane connection"); }

}  // namespace

base::Json ToJson(const UserItem& v) {
  base::Json j = {{"id", v.id},
                  {"email", v.email},
                  {"firstName", v.first_name},
                  {"lastName", v.last_name},
                  {"createdAt", base::FormatRFC3339Nano(v.created_at)}};
  if (v.instance_admin) j["instanceAdmin"] = true;
  return j;
}

base::Json ToJson(const OrgItem& v) {
  return {{"id", v.id}, {"name", v.name}, {"createdAt", base::FormatRFC3339Nano(v.created_at)}};
}

base::Json ToJson(const MembershipItem& v) {
  return {{"id", v.id}, {"current", v.current}, {"org", ToJson(v.org)}};
}

base::Json ToJson(const CASBackendItem& v) {
  return {{"id", v.id}, {"name", v.name}, {"provider", v.provider}, {"inline", v.is_inline}};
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

OrgItem OrgItemOf(const pb::OrgItem& o) { return {o.id(), o.name(), TimeOf(o.created_at())}; }

std::optional<MembershipItem> MembershipItemOf(const pb::OrgMembershipItem* m) {
  if (!m) return std::nullopt;
  return MembershipItem{m->id(), m->current(), OrgItemOf(m->org())};
}

std::optional<CASBackendItem> CASBackendItemOf(const pb::CASBackendItem* b) {
  if (!b) return std::nullopt;
  return CASBackendItem{b->id(), b->name(), b->provider(), b->is_inline()};
}

base::Result<ConfigContextItem> ConfigCurrentContext::Run(const api::CallContext& ctx) {
  if (!opts_.cp_connection) return NoConnection();
  auto resp = TRY(opts_.cp_connection->Call(&pb::ContextService::Stub::Current,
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

base::Status DeleteAccount::Run() {
  if (!opts_.cp_connection) return NoConnection();
  TRY(opts_.cp_connection->Call(&pb::AuthService::Stub::DeleteAccount,
                                pb::AuthServiceDeleteAccountRequest{}));
  return base::Ok();
}

}  // namespace qb::admin
