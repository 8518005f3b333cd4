// The workflow that receives a traced repository's attestations, made to
// exist on the control plane before the first push: created with the
// contract the user named, or the organisation's default trace contract, or
// none; an existing workflow is never changed.
//
//   init::CpTraceWorkflowAPI api(*frame::GlobalActionOpts());
//   init::TraceWorkflowResult r = TRY(init::EnsureTraceWorkflow(api, log,
//       {.project_name = "app", .workflow_name = "ai-coding-session",
//        .contract_name = init::kDefaultTraceContract}));
#pragma once

#include <optional>
#include <string>

#include "admin/contract.h"
#include "admin/workflow.h"
#include "base/error.h"
#include "base/log.h"
#include "frame/root.h"

namespace qb::tracecmd::init {

inline constexpr const char* kDefaultTraceContract = "quillbeam-ai-coding-session";

struct EnsureTraceWorkflowOpts {
  std::string project_name;
  std::string workflow_name;
  std::string contract_name;  // empty: none named
  // The user named the contract: every problem with it is an error.
  bool contract_required = false;
};

struct TraceWorkflowResult {
  bool created = false;
  // As the control plane reports it; empty when someone else created the
  // workflow meanwhile.
  std::string contract_name;
};

// The control plane as this step needs it.
class TraceWorkflowAPI {
 public:
  virtual ~TraceWorkflowAPI() = default;
  virtual base::Result<admin::WorkflowItem> CreateWorkflow(const std::string& project,
                                                           const std::string& workflow,
                                                           const std::string& contract) = 0;
  // Nothing (and no error) when the contract does not exist.
  virtual base::Result<std::optional<admin::WorkflowContractItem>> FindContract(
      const std::string& name) = 0;
  virtual base::Result<admin::WorkflowItem> ViewWorkflow(const std::string& project,
                                                         const std::string& workflow) = 0;
};

// Through the core workflow and contract actions.
class CpTraceWorkflowAPI : public TraceWorkflowAPI {
 public:
  explicit CpTraceWorkflowAPI(const frame::ActionsOpts& cfg) : cfg_(cfg) {}
  base::Result<admin::WorkflowItem> CreateWorkflow(const std::string& project,
                                                   const std::string& workflow,
                                                   const std::string& contract) override;
  base::Result<std::optional<admin::WorkflowContractItem>> FindContract(
      const std::string& name) override;
  base::Result<admin::WorkflowItem> ViewWorkflow(const std::string& project,
                                                 const std::string& workflow) override;

 private:
  const frame::ActionsOpts& cfg_;
};

base::Result<TraceWorkflowResult> EnsureTraceWorkflow(TraceWorkflowAPI& api,
                                                      const base::Logger& log,
                                                      const EnsureTraceWorkflowOpts& opts);

// The contract to create the workflow with, possibly empty (the control
// plane's default) when the named one is unusable and not required.
base::Result<std::string> ResolveTraceContract(TraceWorkflowAPI& api, const base::Logger& log,
                                               const EnsureTraceWorkflowOpts& opts);

}  // namespace qb::tracecmd::init
