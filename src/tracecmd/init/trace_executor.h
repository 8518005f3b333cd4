// The attestation executor as trace set-up uses it: opened with checked
// credentials, asked who the user is and what they may write to, and used
// to make the trace workflow exist.
//
//   auto ex = TRY(init::OpenTraceExecutor("acme"));
//   auto r = TRY(init::EnsureWorkflow(*ex, "app", "ai-coding-session", init::kDefaultTraceContract,
//                                     /*contract_required=*/false));
//   (void)ex->Close();
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "tracecmd/executor/executor.h"
#include "tracecmd/init/config.h"
#include "tracecmd/init/workflow.h"

namespace qb::tracecmd::init {

using TraceExecutor = executor::AttestationExecutor;

// An executor on the global action options bound to `organization` (none
// for an empty name) whose credentials the control plane accepted.
base::Result<std::unique_ptr<TraceExecutor>> OpenTraceExecutor(const std::string& organization);

// Asks for the organisation and project when a user's own login runs on a
// terminal, else takes them from the flags and the settings file; returns
// the executor for the organisation chosen.
base::Result<std::unique_ptr<TraceExecutor>> ResolveTraceIdentity(TraceInitConfig& cfg,
                                                                  const std::filesystem::path& root,
                                                                  const base::Logger& log);

// The trace workflow through the executor's options.
base::Result<TraceWorkflowResult> EnsureWorkflow(TraceExecutor& ex, const std::string& project,
                                                 const std::string& workflow,
                                                 const std::string& contract,
                                                 bool contract_required);

// `trace init`'s workflow step: the --contract value is required when given,
// else the default trace contract is used when the organisation has it.
base::Status EnsureTraceInitWorkflow(TraceExecutor& ex, const TraceInitConfig& cfg,
                                     const std::string& contract, const base::Logger& log);

}  // namespace qb::tracecmd::init
