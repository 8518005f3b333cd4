#include "admin/api_token.h"

#include <fmt/format.h>

#include "admin/context.h"
#include "controlplane/v1/api_token.grpc.pb.h"
#include "frame/connection.h"
#include "frame/output.h"

namespace qb::admin {

namespace pb = controlplane::v1;

const std::vector<std::string>& APITokenStatusValues() {
  static const std::vector<std::string> v = {"active", "revoked", "all"};
  return v;
}

const std::vector<std::string>& APITokenScopeValues() {
  static const std::vector<std::string> v = {"project", "global", "product"};
  return v;
}

base::Json ToJson(const APITokenItem& v) {
  base::Json j = {{"id", v.id}, {"name", v.name}, {"description", v.description}};
  if (!v.jwt.empty()) j["jwt"] = v.jwt;
  j["createdAt"] = base::FormatRFC3339Nano(v.created_at);
  if (v.revoked_at) j["revokedAt"] = base::FormatRFC3339Nano(*v.revoked_at);
  if (v.expires_at) j["expiresAt"] = base::FormatRFC3339Nano(*v.expires_at);
  if (v.last_used_at) j["lastUsedAt"] = base::FormatRFC3339Nano(*v.last_used_at);
  if (v.scoped_entity) j["scopedEntity"] = ToJson(*v.scoped_entity);
  return j;
}

std::optional<APITokenItem> APITokenItemOf(const pb::APITokenItem* m) {
  if (!m) return std::nullopt;
  APITokenItem t;
  t.id = m->id();
  t.name = m->name();
  t.description = m->description();
  t.created_at = TimeOf(m->created_at());
  if (m->has_revoked_at()) t.revoked_at = TimeOf(m->revoked_at());
  if (m->has_expires_at()) t.expires_at = TimeOf(m->expires_at());
  if (m->has_last_used_at()) t.last_used_at = TimeOf(m->last_used_at());
  if (m->has_scoped_entity())
    t.scoped_entity =
        ScopedEntity{m->scoped_entity().type(), m->scoped_entity().id(), m->scoped_entity().name()};
  return t;
}

base::Result<APITokenItem> APITokenCreate(const frame::ActionsOpts& opts, const std::string& name,
                                          const std::string& description,
                                          const std::string& project,
                                          std::optional<std::chrono::nanoseconds> expires_in) {
  if (!opts.cp_connection) return NoConnection();
  pb::APITokenServiceCreateRequest req;
  req.set_name(name);
  req.set_description(description);
  if (expires_in) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*expires_in);
    req.mutable_expires_in()->set_seconds(secs.count());
    req.mutable_expires_in()->set_nanos(static_cast<int32_t>((*expires_in - secs).count()));
  }
  if (!project.empty()) req.mutable_project_reference()->set_name(project);
  auto resp = opts.cp_connection->Call(&pb::APITokenService::Stub::Create, req);
  if (!resp) return base::Fail(base::Wrap("creating API token", resp.error()));
  if (!resp->has_result()) return base::Fail("not found");
  APITokenItem t = APITokenItemOf(&resp->result().item()).value();
  t.jwt = resp->result().jwt();
  return t;
}

base::Result<std::vector<APITokenItem>> APITokenList(const frame::ActionsOpts& opts,
                                                     const std::string& status,
                                                     const std::string& project,
                                                     const std::string& scope) {
  if (!opts.cp_connection) return NoConnection();
  pb::APITokenServiceListRequest req;
  if (status == "revoked")
    req.set_status_filter(pb::APITokenServiceListRequest::STATUS_FILTER_REVOKED);
  else if (status == "all")
    req.set_status_filter(pb::APITokenServiceListRequest::STATUS_FILTER_ALL);
  else
    req.set_status_filter(pb::APITokenServiceListRequest::STATUS_FILTER_ACTIVE);
  if (!project.empty()) req.mutable_project()->set_name(project);
  if (!scope.empty()) {
    if (scope == "project")
      req.set_scope(pb::APITokenServiceListRequest::SCOPE_PROJECT);
    else if (scope == "global")
      req.set_scope(pb::APITokenServiceListRequest::SCOPE_GLOBAL);
    else if (scope == "product")
      req.set_scope(pb::APITokenServiceListRequest::SCOPE_PRODUCT);
  }
  auto resp = opts.cp_connection->Call(&pb::APITokenService::Stub::List, req);
  if (!resp) return base::Fail(base::Wrap("listing API tokens", resp.error()));
  std::vector<APITokenItem> out;
  for (const auto& t : resp->result()) out.push_back(*APITokenItemOf(&t));
  return out;
}

base::Status APITokenRevoke(const frame::ActionsOpts& opts, const std::string& id) {
  if (!opts.cp_connection) return NoConnection();
  pb::APITokenServiceRevokeRequest req;
  req.set_id(id);
  auto resp = opts.cp_connection->Call(&pb::APITokenService::Stub::Revoke, req);
  if (!resp) return base::Fail(base::Wrap("revoking API token", resp.error()));
  return base::Ok();
}

base::Status APITokenListTableOutput(const std::vector<APITokenItem>& tokens) {
  std::ostream& out = frame::Stdout();
  if (tokens.empty()) {
    out << "there are no API tokens in this org\n";
    return base::Ok();
  }
  auto t = frame::NewTableWriterWithWriter(out);
  t->AppendHeader({"ID", "Name", "Scope", "Description", "Created At", "Expires At", "Revoked At",
                   "Last used at"});
  auto date = [](const std::optional<base::TimePoint>& p) {
    return p ? base::FormatTableDate(*p) : std::string();
  };
  for (const auto& k : tokens)
    t->AppendRow({k.id, k.name, ScopeText(k.scoped_entity), k.description,
                  base::FormatTableDate(k.created_at), date(k.expires_at), date(k.revoked_at),
                  date(k.last_used_at)});
  t->Render();
  if (tokens.size() == 1 && !tokens[0].jwt.empty())
    out << fmt::format("\nSave the following token since it will not be printed again: \n\n {}\n\n",
                       tokens[0].jwt);
  out.flush();
  return base::Ok();
}

}  // namespace qb::admin
