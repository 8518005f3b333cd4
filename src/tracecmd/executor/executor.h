// The trace's driver of the attestation actions: it opens a crafting state
// for the trace workflow, adds one material at a time, and pushes or
// cancels the attestation, always against a state file of the caller's
// choosing so a trace push never touches a pipeline's own attestation. It
// can be bound to an organisation of its own (it then opens and owns a
// connection), and answers the identity questions of a repository's set-up:
// are the credentials good, which organisations and projects exist.
//
//   auto ex = TRY(NewAttestationExecutor(opts, "1.2.3", {WithLocalStatePath(state),
//                                                         WithForcedOrganization("acme")}));
//   std::string id = TRY(ex->Init("ai-coding-session", "web", ""));
//   TRY(ex->AddMaterial("ai-coding-session-abc-12", path, "QUILLBEAM_AI_CODING_SESSION", {}));
//   attestation::AttestationResult r = TRY(ex->Push());
//   (void)ex->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin/context.h"
#include "attestation/action.h"
#include "attestation/push_cmd.h"
#include "base/error.h"
#include "base/log.h"
#include "frame/connection.h"
#include "frame/root.h"
#include "tracecmd/executor/material_adder.h"

namespace qb::tracecmd::executor {

struct TraceProject {
  std::string name;
  bool can_create_workflow = false;
};

struct TraceProjects {
  std::vector<TraceProject> projects;  // by name, each name once
  bool can_create_project = false;
};

struct TraceProjectPage {
  std::vector<TraceProject> projects;
  int32_t total_pages = 0;
  bool can_create_project = false;
};

// One page of the organisation's projects; the paging loop needs nothing
// else of the control plane.
class TraceProjectAPI {
 public:
  virtual ~TraceProjectAPI() = default;
  virtual base::Result<TraceProjectPage> ListProjectsPage(int32_t page, int32_t page_size) = 0;
};

// Pages of 100 from page 1, on while a page held projects and is not the
// last one; sorted by name with repeated names dropped. A failed page
// fails the whole list: "listing projects: ...".
base::Result<TraceProjects> ListTraceProjects(TraceProjectAPI& api);

// The trace executor keeps a git hook from waiting on a silent or failing
// control plane: 10 seconds of retries, 20 seconds for each call.
inline constexpr attestation::CallLimits kTraceCallLimits{.retry_budget = std::chrono::seconds(10),
                                                          .call_timeout = std::chrono::seconds(20)};

class AttestationExecutor;
using ExecutorOption = std::function<base::Status(AttestationExecutor&)>;

ExecutorOption WithLocalStatePath(std::string path);
ExecutorOption WithLogger(base::Logger logger);
// Binds the executor to `organization` over a connection of its own; an API
// token of another organisation is refused before any call. Empty: nothing.
ExecutorOption WithForcedOrganization(std::string organization);
// The refusal of an API token bound to another organisation than the one
// configured (the token can never speak for it), as the option fails.
struct OtherOrganizationToken {};
base::Error OtherOrganizationTokenErr(std::string_view token_organization,
                                      std::string_view organization);
// Other retry and call limits than kTraceCallLimits (tests).
ExecutorOption WithCallLimits(attestation::CallLimits limits);

class AttestationExecutor : public SpecMaterialAdder {
 public:
  ~AttestationExecutor() override;
  AttestationExecutor(const AttestationExecutor&) = delete;
  AttestationExecutor& operator=(const AttestationExecutor&) = delete;

  // Closes the connection the executor opened; nothing when it has none.
  // Safe to call more than once.
  base::Status Close();
  base::Status CheckAuth();
  // The attestation identifier. An empty version asks for the project's
  // latest one.
  base::Result<std::string> Init(const std::string& workflow, const std::string& project,
                                 const std::string& project_version);
  base::Result<std::string> AddMaterial(
      const std::string& name, const std::string& path, const std::string& kind,
      const std::map<std::string, std::string>& annotations) override;
  base::Status Reset(const std::string& trigger, const std::string& reason);
  // A violated gate policy does not fail the push; the result says so.
  base::Result<attestation::AttestationResult> Push();

  base::Result<std::vector<admin::MembershipItem>> ListOrganizations();
  base::Status CreateOrganization(const std::string& name);
  base::Result<TraceProjects> ListProjects();

  // What the actions are handed (the connection is the executor's own when
  // an organisation is forced).
  const frame::ActionsOpts& ActionOpts() const { return action_opts_; }
  bool OwnsConnection() const { return owned_conn_ != nullptr; }

 private:
  friend base::Result<std::unique_ptr<AttestationExecutor>> NewAttestationExecutor(
      const frame::ActionsOpts*, const std::string&, const std::vector<ExecutorOption>&);
  friend ExecutorOption WithLocalStatePath(std::string);
  friend ExecutorOption WithLogger(base::Logger);
  friend ExecutorOption WithForcedOrganization(std::string);
  friend ExecutorOption WithCallLimits(attestation::CallLimits);
  AttestationExecutor(const frame::ActionsOpts& opts, std::string cli_version)
      : action_opts_(opts), cli_version_(std::move(cli_version)) {}

  // A copy: options change it, the caller's record stays as it was.
  frame::ActionsOpts action_opts_;
  std::string cli_version_;
  std::string local_state_path_;
  std::shared_ptr<frame::Connection> owned_conn_;
  attestation::CallLimits limits_ = kTraceCallLimits;
};

// "base action options are required" without options; the first failing
// option ends construction, and a connection opened by then is closed.
base::Result<std::unique_ptr<AttestationExecutor>> NewAttestationExecutor(
    const frame::ActionsOpts* opts, const std::string& cli_version,
    const std::vector<ExecutorOption>& options = {});

// The running executable's CLI version and "sha256:<hex>" digest.
struct ExecutableInfo {
  std::string version;
  std::string digest;
};
base::Result<ExecutableInfo> ResolveExecutableInfo(const std::string& cli_version);

}  // namespace qb::tracecmd::executor
