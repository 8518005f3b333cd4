/*
 * Makes a workflow exist with as few calls as the case allows: look it up, and only if it is
 * missing pick a contract and create it. EnsureTraceWorkflow drives this through the
 * TraceWorkflowAPI interface, which CpTraceWorkflowAPI implements with the admin calls. The
 * decisions rest on the RPC status code inside an error, so implementations of the interface have
 * to keep that code in the errors they return.
 */
#include "tracecmd/init/workflow.h"

#include "base/gotext.h"
#include "base/rpc_status.h"

namespace qb::tracecmd::init {

namespace {
constexpr int kNotFound = 5;
constexpr int kAlreadyExists = 6;

bool HasCode(const base::Error& err, int code) {
  // An error that carries no RPC status gives null and matches no code, so it is treated as a real
  // failure and not as "missing".
  const base::RpcStatus* st = base::RpcStatusOf(err);
  return st && st->code == code;
}
}  // namespace

base::Result<admin::WorkflowItem> CpTraceWorkflowAPI::CreateWorkflow(const std::string& project,
                                                                     const std::string& workflow,
                                                                     const std::string& contract) {
  return admin::WorkflowCreate(
      cfg_, {.name = workflow, .project_name = project, .contract_name = contract});
}

base::Result<std::optional<admin::WorkflowContractItem>> CpTraceWorkflowAPI::FindContract(
    const std::string& name) {
  auto found = admin::WorkflowContractDescribe(cfg_, name, 0);
  if (!found) {
    // Turns "not found" into a successful empty optional, which lets callers tell a missing
    // contract from a lookup that failed.
    if (HasCode(found.error(), kNotFound)) return std::optional<admin::WorkflowContractItem>();
    return base::Fail(found.error());
  }
  return std::optional<admin::WorkflowContractItem>(found->contract);
}

base::Result<admin::WorkflowItem> CpTraceWorkflowAPI::ViewWorkflow(const std::string& project,
                                                                   const std::string& workflow) {
  return admin::WorkflowDescribe(cfg_, workflow, project);
}

// A named contract can fail in three ways: the lookup errs, it does not exist, or it belongs to
// another project. Each gives an error if the contract is required, else a debug line and an empty
// name.
base::Result<std::string> ResolveTraceContract(TraceWorkflowAPI& api, const base::Logger& log,
                                               const EnsureTraceWorkflowOpts& opts) {
  const std::string& name = opts.contract_name;
  if (name.empty()) return std::string();
  auto found = api.FindContract(name);
  if (!found) {
    if (opts.contract_required)
      return base::Fail(
          base::Wrapf(found.error(), "looking up contract {}: {}", base::Quote(name)));
    log.Debug("could not look up the contract; falling back to the default one",
              {{"contract", name}, {"error", found.error()}});
    return std::string();
  }
  if (!found->has_value()) {
    if (opts.contract_required)
      return base::Failf("contract {} does not exist in this organization", base::Quote(name));
    log.Debug("contract not found; falling back to the default one", {{"contract", name}});
    return std::string();
  }
  const auto& scope = (*found)->scoped_entity;
  // A contract without a scope, or with a scope of another type, passes. One scoped to project
  // "app" is accepted for "app" and turned down for "web".
  if (scope && scope->type == "project" && scope->name != opts.project_name) {
    if (opts.contract_required)
      return base::Failf("contract {} is scoped to project {}, so it cannot be used in project {}",
                         base::Quote(name), base::Quote(scope->name),
                         base::Quote(opts.project_name));
    log.Debug("contract belongs to another project; falling back to the default one",
              {{"contract", name}, {"scoped_to", scope->name}});
    return std::string();
  }
  return name;
}

base::Result<TraceWorkflowResult> EnsureTraceWorkflow(TraceWorkflowAPI& api,
                                                      const base::Logger& log,
                                                      const EnsureTraceWorkflowOpts& opts) {
  if (opts.project_name.empty() || opts.workflow_name.empty())
    return base::Fail("project and workflow names are required");
  auto existing = api.ViewWorkflow(opts.project_name, opts.workflow_name);
  if (existing) {
    log.Debug("trace workflow already exists",
              {{"workflow", opts.workflow_name}, {"contract", existing->contract_name}});
    return TraceWorkflowResult{.created = false, .contract_name = existing->contract_name};
  }
  // Only "not found" leads on to creation. Any other failure leaves it unknown whether the
  // workflow exists, so it is returned.
  if (!HasCode(existing.error(), kNotFound))
    return base::Fail(base::Wrapf(existing.error(), "looking up workflow {} in project {}: {}",
                                  base::Quote(opts.workflow_name), base::Quote(opts.project_name)));
  // Resolved only once the workflow is known to be missing, so an unusable contract, even a
  // required one, does not fail a run whose workflow exists.
  std::string contract = TRY(ResolveTraceContract(api, log, opts));
  auto created = api.CreateWorkflow(opts.project_name, opts.workflow_name, contract);
  if (created) return TraceWorkflowResult{.created = true, .contract_name = created->contract_name};
  // Someone else may create the workflow between the lookup and this call. The goal is met all the
  // same, so the result is a success with created false and no contract name.
  if (HasCode(created.error(), kAlreadyExists)) {
    log.Debug("trace workflow was created concurrently", {{"workflow", opts.workflow_name}});
    return TraceWorkflowResult{};
  }
  return base::Fail(base::Wrapf(created.error(), "creating workflow {} in project {}: {}",
                                base::Quote(opts.workflow_name), base::Quote(opts.project_name)));
}

}  // namespace qb::tracecmd::init
