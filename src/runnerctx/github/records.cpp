#include "runnerctx/github/records.h"

#include "runnerctx/json_fields.h"

namespace qb::runnerctx::github {

using namespace json_fields;

Branch Branch::From(const Json& j) { return {Str(j, "name"), Bool(j, "protected")}; }

RepositoryTag RepositoryTag::From(const Json& j) { return {Str(j, "name")}; }

std::optional<std::string> SecurityAndAnalysis::Status(const std::string& feature) const {
  for (const auto& [f, s] : features)
    if (f == feature) return s;
  return std::nullopt;
}

RepositoryInfo RepositoryInfo::From(const Json& j) {
  RepositoryInfo r;
  r.default_branch = Str(j, "default_branch");
  if (const Json* sa = Obj(j, "security_and_analysis")) {
    SecurityAndAnalysis s;
    for (const char* f : {"advanced_security", "code_security", "dependabot_security_updates",
                          "secret_scanning", "secret_scanning_push_protection"}) {
      if (const Json* st = Obj(*sa, f)) s.features.emplace_back(f, Str(*st, "status"));
    }
    r.security_and_analysis = std::move(s);
  }
  return r;
}

ImmutableReleasesSettings ImmutableReleasesSettings::From(const Json& j) {
  return {Bool(j, "enabled"), Bool(j, "enforced_by_owner")};
}

Contributor Contributor::From(const Json& j) {
  return {Str(j, "login"), Int(j, "id"), Str(j, "type"), Bool(j, "site_admin"),
          Int(j, "contributions")};
}

SimpleUser SimpleUser::From(const Json& j) {
  SimpleUser u{Int(j, "id"), Str(j, "login"), std::nullopt};
  if (const Json* n = Member(j, "name"); n && n->is_string()) u.name = n->get<std::string>();
  return u;
}

Team Team::From(const Json& j) {
  return {Int(j, "id"), Str(j, "name"), Str(j, "slug"), Str(j, "privacy"), Str(j, "permission")};
}

Collaborator Collaborator::From(const Json& j) {
  Collaborator c;
  c.login = Str(j, "login");
  c.id = Int(j, "id");
  c.type = Str(j, "type");
  if (const Json* p = Obj(j, "permissions")) {
    c.permissions = {Bool(*p, "admin"), Bool(*p, "maintain"), Bool(*p, "push"), Bool(*p, "triage"),
                     Bool(*p, "pull")};
  }
  c.role_name = Str(j, "role_name");
  return c;
}

RepositoryTeam RepositoryTeam::From(const Json& j) {
  return {Int(j, "id"),         Str(j, "name"),    Str(j, "slug"),
          Str(j, "permission"), Str(j, "privacy"), {}};
}

CustomRepositoryRole CustomRepositoryRole::From(const Json& j) {
  return {Str(j, "name"), Str(j, "base_role"), Strings(j, "permissions")};
}

Integration Integration::From(const Json& j) {
  return {Int(j, "id"), Str(j, "name"), Str(j, "slug"), Str(j, "app_slug"), Str(j, "target_type")};
}

EnterpriseRole EnterpriseRole::From(const Json& j) {
  EnterpriseRole r{Int(j, "id"), Str(j, "name"), std::nullopt, Strings(j, "permissions")};
  if (const Json* d = Member(j, "description"); d && d->is_string())
    r.description = d->get<std::string>();
  return r;
}

namespace {

std::optional<bool> Enabled(const Json& j, const char* key) {
  const Json* m = Obj(j, key);
  if (!m) return std::nullopt;
  return Bool(*m, "enabled");
}

}  // namespace

BranchProtection BranchProtection::From(const Json& j) {
  BranchProtection p;
  if (const Json* rsc = Obj(j, "required_status_checks")) {
    RequiredStatusChecks r;
    r.contexts = Strings(*rsc, "contexts");
    for (const auto& c : Arr(*rsc, "checks")) {
      if (!c.is_object()) continue;
      StatusCheck sc{Str(c, "context"), std::nullopt};
      if (IsNumber(c, "app_id")) sc.app_id = Int(c, "app_id");
      r.checks.push_back(std::move(sc));
    }
    r.strict = Bool(*rsc, "strict");
    p.required_status_checks = std::move(r);
  }
  p.enforce_admins = Enabled(j, "enforce_admins");
  if (const Json* rr = Obj(j, "required_pull_request_reviews")) {
    RequiredPullRequestReviews r;
    r.dismiss_stale_reviews = Bool(*rr, "dismiss_stale_reviews");
    r.require_code_owner_reviews = Bool(*rr, "require_code_owner_reviews");
    r.required_approving_review_count = Int(*rr, "required_approving_review_count");
    r.require_last_push_approval = Bool(*rr, "require_last_push_approval");
    if (const Json* b = Obj(*rr, "bypass_pull_request_allowances")) {
      BypassPullRequestAllowances a;
      for (const auto& u : Arr(*b, "users"))
        if (u.is_object()) a.users.push_back(SimpleUser::From(u));
      for (const auto& t : Arr(*b, "teams"))
        if (t.is_object()) a.teams.push_back(Team::From(t));
      for (const auto& x : Arr(*b, "apps"))
        if (x.is_object()) a.apps.push_back({Str(x, "name"), Str(x, "slug")});
      r.bypass_pull_request_allowances = std::move(a);
    }
    p.required_pull_request_reviews = std::move(r);
  }
  p.required_linear_history = Enabled(j, "required_linear_history");
  p.allow_force_pushes = Enabled(j, "allow_force_pushes");
  p.allow_deletions = Enabled(j, "allow_deletions");
  p.block_creations = Enabled(j, "block_creations");
  p.required_conversation_resolution = Enabled(j, "required_conversation_resolution");
  p.required_signatures = Enabled(j, "required_signatures");
  p.lock_branch = Enabled(j, "lock_branch");
  p.allow_fork_syncing = Enabled(j, "allow_fork_syncing");
  return p;
}

}  // namespace qb::runnerctx::github
