/*
 * Finds, creates and renders the records of the in-memory control plane, and decides what a caller
 * may do. Lookups scan the model's lists and return pointers into them, or null, so callers can
 * change records in place. Authorize turns a call's headers into a Caller with an organisation and
 * a role. Contract bodies live in numbered revisions; each workflow carries a copy of its
 * contract's newest one, which AddRevision refreshes and a new run takes its number from. The
 * methods take no lock on the model, so code that shares it between threads must hold one around
 * them.
 */
#include "fakecp/model.h"

#include <fmt/format.h>

#include <random>

#include "api/error_reason.h"
#include "frame/token.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

// Random id in the 8-4-4-4-12 form of a version 4 UUID: the fixed "4" is the version digit and the
// fixed "a" a valid variant digit. The generator is shared by all callers, so the lock is held
// until the whole id is drawn.
std::string NewUUID() {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard l(mu);
  auto hex = [&](int n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) s += d[rng() % 16];
    return s;
  };
  return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
}

// Splits nanoseconds since the epoch into whole seconds and the rest: 1500000000 ns becomes 1
// second and 500000000 nanos.
google::protobuf::Timestamp TimestampOf(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp ts;
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return ts;
}

grpc::Status NotFound(const std::string& what) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, what + " not found");
}

FakeOrg* Model::OrgByName(const std::string& name) {
  for (auto& o : orgs)
    if (o.item.name() == name) return &o;
  return nullptr;
}

FakeOrg* Model::OrgByID(const std::string& id) {
  for (auto& o : orgs)
    if (o.item.id() == id) return &o;
  return nullptr;
}

FakeUser* Model::UserByID(const std::string& id) {
  for (auto& u : users)
    if (u.id == id) return &u;
  return nullptr;
}

FakeMembership* Model::Membership(const std::string& org_id, const std::string& user_id) {
  for (auto& m : memberships)
    if (m.org_id == org_id && m.user_id == user_id) return &m;
  return nullptr;
}

FakeWorkflow* Model::Workflow(const std::string& org_id, const std::string& name,
                              const std::string& project) {
  for (auto& w : workflows)
    if (w.org_id == org_id && w.name == name && w.project == project) return &w;
  return nullptr;
}

FakeContract* Model::Contract(const std::string& org_id, const std::string& name) {
  for (auto& c : contracts)
    if (c.org_id == org_id && c.name == name) return &c;
  return nullptr;
}

// Creates a contract with its revision 1, so a contract made here always has a latest revision to
// read. It does not look for an existing contract of that name; callers check first, as Contract
// would only ever find the earlier one.
FakeContract& Model::NewContract(const std::string& org_id, const std::string& name,
                                 const std::string& body, const std::string& description,
                                 const std::string& project) {
  FakeContract c;
  c.id = NewUUID();
  c.org_id = org_id;
  c.name = name;
  c.description = description;
  c.project = project;
  c.created_at = Clock::now();
  c.revisions.push_back({NewUUID(), 1, body, description, c.created_at});
  contracts.push_back(std::move(c));
  return contracts.back();
}

// Returns false and changes nothing when the body equals the newest revision's. Only the newest is
// compared: after revisions 1 "A" and 2 "B", sending "A" again makes revision 3. A changed
// description with the same body is not kept either.
bool Model::AddRevision(FakeContract& c, const std::string& body, const std::string& description) {
  if (!c.revisions.empty() && c.revisions.back().body == body) return false;
  int32_t next = c.revisions.empty() ? 1 : c.revisions.back().revision + 1;
  c.revisions.push_back({NewUUID(), next, body, description, Clock::now()});
  // Workflows hold copies of the body and number, so each one in the organisation that names this
  // contract has to be brought up to date here.
  for (auto& w : workflows)
    if (w.org_id == c.org_id && w.contract_name == c.name) {
      w.contract_body = body;
      w.contract_revision = next;
    }
  return true;
}

// An existing workflow is returned as it is and the contract arguments are then ignored. For a new
// one, contract bytes win over a contract name, and with neither the default contract is used.
// Only an unknown contract name fails: failure then holds the status for the caller and no
// workflow has been added.
base::Result<FakeWorkflow*> Model::FindOrCreateWorkflow(
    const std::string& org_id, const std::string& name, const std::string& project,
    const std::string& contract_name, const std::string& contract_bytes, grpc::Status* failure) {
  if (FakeWorkflow* w = Workflow(org_id, name, project)) return w;
  FakeWorkflow w;
  w.id = NewUUID();
  w.name = name;
  w.project = project;
  w.org_id = org_id;
  w.created_at = Clock::now();
  const FakeContract* c = nullptr;
  if (!contract_bytes.empty()) {
    std::string cname = name + "-contract";
    // Bytes always make a new contract, so a free name is searched for: for workflow "build",
    // "build-contract", then "build-contract-2", "build-contract-3" and so on.
    for (int i = 2; Contract(org_id, cname); i++) cname = fmt::format("{}-contract-{}", name, i);
    c = &NewContract(org_id, cname, contract_bytes, "", "");
  } else if (!contract_name.empty()) {
    c = Contract(org_id, contract_name);
    if (!c) {
      *failure = NotFound("contract " + contract_name);
      return base::Fail("contract not found");
    }
  } else {
    // The default contract is shared by name: a second workflow "build" in another project of the
    // organisation reuses "build-contract" instead of making its own.
    std::string cname = name + "-contract";
    c = Contract(org_id, cname);
    if (!c) c = &NewContract(org_id, cname, "", "", "");
  }
  w.contract_name = c->name;
  w.contract_body = c->revisions.back().body;
  w.contract_revision = c->revisions.back().revision;
  workflows.push_back(std::move(w));
  return &workflows.back();
}

// Counts the workflow's runs in one pass. The last run is the one stored last, not the one with
// the latest created_at, so runs must be appended in order.
pb::WorkflowItem Model::WorkflowMessage(const FakeWorkflow& w) {
  pb::WorkflowItem m;
  m.set_id(w.id);
  m.set_name(w.name);
  m.set_project(w.project);
  m.set_team(w.team);
  m.set_description(w.description);
  *m.mutable_created_at() = TimestampOf(w.created_at);
  m.set_contract_name(w.contract_name);
  m.set_contract_revision_latest(w.contract_revision);
  m.set_workflow_template_id(w.workflow_template_id);
  const FakeRun* last = nullptr;
  int count = 0;
  for (const auto& r : runs)
    if (r.workflow_id == w.id) {
      count++;
      last = &r;
    }
  m.set_runs_count(count);
  // Passing false keeps the workflow out of the run; with true, RunMessage and WorkflowMessage
  // would call each other without end.
  if (last) *m.mutable_last_run() = RunMessage(*last, false);
  return m;
}

// Reports two contract revisions: the one the run was made with, and, when the workflow is
// included, the workflow's current one. A run made at revision 1 shows used 1 and latest 2 once
// AddRevision has added a second.
pb::WorkflowRunItem Model::RunMessage(const FakeRun& r, bool with_workflow) {
  pb::WorkflowRunItem m;
  m.set_id(r.id);
  *m.mutable_created_at() = TimestampOf(r.created_at);
  if (r.finished_at) *m.mutable_finished_at() = TimestampOf(*r.finished_at);
  m.set_status(static_cast<pb::RunStatus>(r.status));
  m.set_reason(r.reason);
  m.set_runner_type(
      static_cast<workflowcontract::v1::CraftingSchema::Runner::RunnerType>(r.runner_type));
  m.set_contract_revision_used(r.contract_revision);
  if (with_workflow)
    for (const auto& w : workflows)
      if (w.id == r.workflow_id) {
        *m.mutable_workflow() = WorkflowMessage(w);
        m.set_contract_revision_latest(w.contract_revision);
      }
  if (!r.project_version.empty()) m.mutable_version()->set_version(r.project_version);
  // Known once the attestation is stored.
  if (r.attestation)
    m.set_has_policy_violations(r.attestation->policy_evaluation_status().has_violations());
  return m;
}

pb::User Model::UserMessage(const FakeUser& u) {
  pb::User m;
  m.set_id(u.id);
  m.set_email(u.email);
  m.set_first_name(u.first_name);
  m.set_last_name(u.last_name);
  *m.mutable_created_at() = TimestampOf(u.created_at);
  return m;
}

// An organisation or user that can no longer be found is left unset in the message instead of
// failing the call.
pb::OrgMembershipItem Model::MembershipMessage(const FakeMembership& ms) {
  pb::OrgMembershipItem m;
  m.set_id(ms.id);
  if (FakeOrg* o = OrgByID(ms.org_id)) *m.mutable_org() = o->item;
  m.set_current(ms.current);
  *m.mutable_created_at() = TimestampOf(ms.created_at);
  *m.mutable_updated_at() = TimestampOf(ms.updated_at);
  m.set_role(static_cast<pb::MembershipRole>(ms.role));
  if (FakeUser* u = UserByID(ms.user_id)) *m.mutable_user() = UserMessage(*u);
  return m;
}

namespace {

grpc::Status Invalid() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Token is invalid");
}

// A JWT may carry "aud" as one string or as an array, and the control plane's tokens use both:
// user tokens a string, API tokens an array.
bool HasAudience(const base::Json& claims, const std::string& aud) {
  auto a = claims.find("aud");
  if (a == claims.end()) return false;
  if (a->is_string()) return a->get<std::string>() == aud;
  if (a->is_array())
    for (const auto& e : *a)
      if (e.is_string() && e.get<std::string>() == aud) return true;
  return false;
}

// A missing claim and one that is not a string both give an empty string, so callers need to check
// only once.
std::string Claim(const base::Json& claims, const char* key) {
  auto c = claims.find(key);
  return c != claims.end() && c->is_string() ? c->get<std::string>() : "";
}

bool IsWrite(int role) { return role != pb::MEMBERSHIP_ROLE_ORG_VIEWER; }
bool IsAdmin(int role) {
  return role == pb::MEMBERSHIP_ROLE_ORG_ADMIN || role == pb::MEMBERSHIP_ROLE_ORG_OWNER;
}

}  // namespace

// Works in two stages: the token's audience tells the kind of caller and so its organisation and
// role, then the access level is held against them. A token that cannot be read, or whose user is
// unknown, answers UNAUTHENTICATED; a known caller without the right answers PERMISSION_DENIED.
// *out is written only on success.
grpc::Status Model::Authorize(const RecordedCall& call, Access access, Caller* out) {
  Caller c;
  if (!enforce) {
    // Without checks every caller acts in the organisation it names.
    if (FakeOrg* o = OrgByName(call.Header("quillbeam-organization"))) c.org_id = o->item.id();
    // A call that names no known organisation acts in the first one, if there is one.
    if (c.org_id.empty() && !orgs.empty()) c.org_id = orgs.front().item.id();
    c.role = pb::MEMBERSHIP_ROLE_ORG_OWNER;
    *out = c;
    return grpc::Status::OK;
  }
  std::string auth = call.Header("authorization");
  if (!auth.starts_with("Bearer ") || auth.size() <= 7)
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing authentication token");
  std::string token = auth.substr(7);
  auto first = token.find('.');
  // When there is no first dot the search starts at npos and finds nothing; npos + 1 would wrap to
  // 0 and search from the start.
  auto second = token.find('.', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return Invalid();
  auto payload = frame::Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return Invalid();
  auto claims = base::ParseJSON(*payload);
  if (!claims || !claims->is_object()) return Invalid();
  std::string header_org = call.Header("quillbeam-organization");

  if (HasAudience(*claims, "user-auth.quillbeam")) {
    c.user = true;
    c.user_id = Claim(*claims, "user_id");
    if (!UserByID(c.user_id)) return Invalid();
    // An organisation named in the header must be one the user belongs to. Without the header the
    // membership marked current decides; if there is none, org_id stays empty and only levels that
    // need no organisation will pass below.
    if (!header_org.empty()) {
      FakeOrg* o = OrgByName(header_org);
      FakeMembership* m = o ? Membership(o->item.id(), c.user_id) : nullptr;
      if (!m)
        return api::StatusWithReason(
            grpc::StatusCode::PERMISSION_DENIED,
            fmt::format("user is not a member of the organization {}", header_org),
            "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG");
      c.org_id = o->item.id();
      c.role = m->role;
    } else {
      for (const auto& m : memberships)
        if (m.user_id == c.user_id && m.current) {
          c.org_id = m.org_id;
          c.role = m.role;
        }
    }
  } else if (HasAudience(*claims, "api-token-auth.quillbeam")) {
    c.token_id = Claim(*claims, "jti");
    bool issued = false;
    for (auto& t : tokens) {
      if (t.id != c.token_id) continue;
      issued = true;
      // A revoked or expired token is refused before its last use is stamped. The stamp comes
      // before the access check, so a call refused further down still counts as a use.
      if (t.revoked_at || (t.expires_at && *t.expires_at < Clock::now())) return Invalid();
      t.last_used_at = Clock::now();
      c.org_id = t.org_id;
    }
    // A token this control plane did not issue acts for the organisation
    // it names.
    if (!issued)
      if (FakeOrg* o = OrgByName(Claim(*claims, "org_name"))) c.org_id = o->item.id();
    if (c.org_id.empty())
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "organization not found");
    // API tokens hold the admin role and can therefore write, but operations reserved for users
    // still stop them below, as c.user stays false.
    c.role = pb::MEMBERSHIP_ROLE_ORG_ADMIN;
  } else {
    // A CI system's token: the organisation comes from the call.
    if (FakeOrg* o = OrgByName(header_org)) c.org_id = o->item.id();
    c.role = pb::MEMBERSHIP_ROLE_ORG_MEMBER;
  }

  // kUserOrg and kUserOrgRead both need a user and an organisation; they differ in that kUserOrg
  // also asks for an admin or owner. This test comes first, so an API token is told that it needs
  // a user login, not that its role is too low.
  bool needs_user =
      access == Access::kUser || access == Access::kUserOrg || access == Access::kUserOrgRead;
  if (needs_user && !c.user)
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "this operation needs a user login, not an API token");
  if (access != Access::kUser && access != Access::kAny && c.org_id.empty())
    return api::StatusWithReason(grpc::StatusCode::PERMISSION_DENIED,
                                 "the user is not a member of any organization",
                                 "USER_WITH_NO_MEMBERSHIP_ERROR_NOT_IN_ORG");
  if (access == Access::kOrgWrite && !IsWrite(c.role))
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "viewers can only read");
  if (access == Access::kUserOrg && !IsAdmin(c.role))
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "only organization admins and owners can do this");
  *out = c;
  return grpc::Status::OK;
}

// Takes the first of these that exists: the authorised caller's organisation, the one in the
// header, the fallback. If none does, it creates the fallback, so the next call with that name
// finds it. With enforce off Authorize is skipped, because it would answer the first organisation
// in the list before the fallback got its turn.
std::string Model::OrgOfCall(const RecordedCall& call, const std::string& fallback) {
  Caller c;
  if (enforce && Authorize(call, Access::kOrgRead, &c).ok() && !c.org_id.empty()) return c.org_id;
  if (FakeOrg* o = OrgByName(call.Header("quillbeam-organization"))) return o->item.id();
  if (FakeOrg* o = OrgByName(fallback)) return o->item.id();
  FakeOrg o;
  o.item.set_id(NewUUID());
  o.item.set_name(fallback);
  *o.item.mutable_created_at() = TimestampOf(Clock::now());
  orgs.push_back(o);
  return o.item.id();
}

// Copies the workflow's contract revision at this moment; later revisions update the workflow but
// leave the run as it was.
FakeRun FakeRun::Of(const FakeWorkflow& w, std::string id, Clock::time_point created_at) {
  FakeRun run;
  run.id = std::move(id);
  run.workflow_name = w.name;
  run.project_name = w.project;
  run.workflow_id = w.id;
  run.org_id = w.org_id;
  run.contract_revision = w.contract_revision;
  run.created_at = created_at;
  return run;
}

}  // namespace qb::fakecp
