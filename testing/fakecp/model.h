// One in-memory control plane that the fakes of the administration services
// and the attestation road share: organisations with their settings, users
// and memberships, invitations, issued API tokens, contracts with their
// revisions, workflows, runs, CAS backends and integrations. Every handler
// locks `mu` while it reads or changes the model.
//
//   auto model = std::make_shared<fakecp::Model>();
//   fakecp::InstallAdmin(*cp, model, {.org = "acme", .email = "ada@example.com"});
//   auto att = fakecp::AttestationFake::Install(*cp, cas.get(), {.model = model});
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/validate.h"
#include "base/json.h"
#include "controlplane/v1/response_messages.pb.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "fakecp/fakecp.h"

namespace qb::fakecp {

using Clock = std::chrono::system_clock;

struct FakeWorkflow {
  std::string id, name, project, contract_name;
  std::string contract_body;  // latest revision of the contract, may be empty
  int32_t contract_revision = 1;
  std::string org_id, team, description;
  Clock::time_point created_at;
  std::string workflow_template_id;  // made from a platform template
};

struct FakeRun {
  // A run of the workflow, still in progress.
  static FakeRun Of(const FakeWorkflow& w, std::string id, Clock::time_point created_at);

  std::string id;
  std::string workflow_name, project_name, project_version;
  std::optional<bool> mark_as_latest;
  bool canceled = false;
  int trigger = 0;
  std::string reason;
  std::string workflow_id, org_id;
  int status = 1;  // controlplane.v1.RunStatus
  int runner_type = 0;
  int32_t contract_revision = 0;
  Clock::time_point created_at;
  std::optional<Clock::time_point> finished_at;
  // What the push stored, and the events recorded for the run.
  std::optional<controlplane::v1::AttestationItem> attestation;
  std::vector<controlplane::v1::WorkflowRunEvent> events;
  // Scripted progress, answered instead of the one read from the contract.
  std::optional<controlplane::v1::WorkflowRunProgress> progress;
};

// The attestation item of a pushed bundle: its DSSE envelope as JSON, the
// bundle, the CAS digest, and what the statement's predicate records.
controlplane::v1::AttestationItem AttestationItemOfBundle(const std::string& bundle,
                                                          const std::string& digest);

struct FakeUser {
  std::string id, email, first_name, last_name;
  Clock::time_point created_at;
};

struct FakeOrg {
  controlplane::v1::OrgItem item;  // the settings as the control plane answers them
};

struct FakeMembership {
  std::string id, org_id, user_id;
  int role = 0;  // controlplane.v1.MembershipRole
  bool current = false;
  Clock::time_point created_at, updated_at;
};

struct FakeInvitation {
  std::string id, org_id, sender_id, receiver;
  int role = 0;
  std::string status = "pending";
  Clock::time_point created_at;
};

struct FakeToken {
  std::string id, org_id, name, description, project;
  Clock::time_point created_at;
  std::optional<Clock::time_point> expires_at, revoked_at, last_used_at;
};

struct FakeContractRevision {
  std::string id;
  int32_t revision = 0;
  std::string body;
  std::string description;
  Clock::time_point created_at;
};

struct FakeContract {
  std::string id, org_id, name, description;
  std::string project;  // empty: the organisation's
  Clock::time_point created_at;
  std::vector<FakeContractRevision> revisions;
};

struct FakeCASBackend {
  std::string org_id;
  controlplane::v1::CASBackendItem item;
  base::Json credentials;  // kept, never answered
};

struct FakeAvailableIntegration {
  std::string name, version, description;
  std::string registration_schema, attachment_schema;
  std::vector<std::string> subscribed_materials;
};

struct FakeRegistration {
  std::string id, org_id, name, kind, description;
  base::Json config;  // as registered; writeOnly settings are never answered
  Clock::time_point created_at;
};

struct FakeAttachment {
  std::string id, org_id, registration_id, workflow_id;
  base::Json config;
  Clock::time_point created_at;
};

// Who is calling, from the token and the organisation header.
struct Caller {
  bool user = false;  // a person's login token (else an API or CI token)
  std::string user_id;
  std::string token_id;
  std::string org_id;  // empty: no organisation
  int role = 0;        // the user's membership role in that organisation
};

// What a method needs of its caller.
enum class Access {
  kAny,          // any valid token; the organisation may be missing
  kOrgRead,      // a member, or an API token of the organisation
  kOrgWrite,     // as kOrgRead, but not a viewer
  kUserOrg,      // a person (user token) who is a member; writes need admin/owner
  kUserOrgRead,  // a person who is a member
  kUser,         // a person, no organisation needed
};

class Model {
 public:
  mutable std::mutex mu;

  std::vector<FakeUser> users;
  std::vector<FakeOrg> orgs;
  std::vector<FakeMembership> memberships;
  std::vector<FakeInvitation> invitations;
  std::vector<FakeToken> tokens;
  std::vector<FakeContract> contracts;
  std::vector<FakeWorkflow> workflows;
  std::vector<FakeRun> runs;
  std::vector<FakeCASBackend> cas_backends;
  std::vector<FakeAvailableIntegration> available;
  std::vector<FakeRegistration> registrations;
  std::vector<FakeAttachment> attachments;
  // Whether tokens and organisations are checked at all (the attestation
  // fake alone checks nothing).
  bool enforce = false;
  // WorkflowRunService/GetProgress answers Unimplemented.
  bool run_progress_unimplemented = false;

  // ---- Lookups (hold mu).
  FakeOrg* OrgByName(const std::string& name);
  FakeOrg* OrgByID(const std::string& id);
  FakeUser* UserByID(const std::string& id);
  FakeMembership* Membership(const std::string& org_id, const std::string& user_id);
  FakeWorkflow* Workflow(const std::string& org_id, const std::string& name,
                         const std::string& project);
  FakeContract* Contract(const std::string& org_id, const std::string& name);

  // Finds the workflow, or creates it with its contract (from bytes, or an
  // existing one by name, or a new empty one). Holds mu.
  base::Result<FakeWorkflow*> FindOrCreateWorkflow(
      const std::string& org_id, const std::string& name, const std::string& project,
      const std::string& contract_name, const std::string& contract_bytes, grpc::Status* failure);
  // A new contract; `body` may be empty. Holds mu.
  FakeContract& NewContract(const std::string& org_id, const std::string& name,
                            const std::string& body, const std::string& description,
                            const std::string& project);
  // Adds a revision when the bytes differ from the latest; true when added.
  bool AddRevision(FakeContract& c, const std::string& body, const std::string& description);

  // ---- Messages (hold mu).
  controlplane::v1::WorkflowItem WorkflowMessage(const FakeWorkflow& w);
  controlplane::v1::WorkflowRunItem RunMessage(const FakeRun& r, bool with_workflow);
  controlplane::v1::OrgMembershipItem MembershipMessage(const FakeMembership& m);
  controlplane::v1::User UserMessage(const FakeUser& u);

  // The caller of a recorded call, checked against `access`. Holds mu.
  grpc::Status Authorize(const RecordedCall& call, Access access, Caller* out);
  // The organisation of a call for the attestation road: the caller's when
  // the model checks callers, else `fallback` (created when missing).
  std::string OrgOfCall(const RecordedCall& call, const std::string& fallback);
};

std::string NewUUID();
google::protobuf::Timestamp TimestampOf(Clock::time_point t);

// Decodes and validates a request: InvalidArgument with the rules' text.
template <class Req>
grpc::Status ParseRequest(const RecordedCall& call, Req* req) {
  if (!req->ParseFromString(call.request))
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the request does not decode");
  if (auto st = api::Validate(*req); !st)
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Message());
  return grpc::Status::OK;
}

grpc::Status NotFound(const std::string& what);

}  // namespace qb::fakecp
