// The settings `trace init` resolves, and which of them go into the
// repository settings file: only values the user chose (a flag given on the
// command line, an answer that differs from the file) are written, so that
// re-running init never turns a default into a setting.
//
//   init::TraceInitConfig cfg = TRY(init::ResolveTraceInitConfig(cmd, root, project_flag));
//   cfg.local = true;
//   TRY(cfg.Save(root, log));
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace cli {
class Command;
}

namespace qb::tracecmd::init {

inline constexpr const char* kDefaultTraceWorkflow = "ai-coding-session";

struct TraceInitConfig {
  std::string project;
  std::string workflow;
  std::string organization;  // may stay empty in non-interactive control-plane mode
  bool require_trace = false;
  bool local = false;
  std::string trace_path;
  std::string trace_storage;  // "LOCAL", "CONTROL_PLANE" or empty (unchanged)
  bool save_project = false;
  bool save_workflow = false;
  bool save_organization = false;
  bool save_require_trace = false;
  bool save_trace_storage = false;
  bool save_trace_path = false;

  // Writes each value whose save flag is set, one key at a time (traceStorage,
  // tracePath, projectName, organization, workflowName, traceRequired), the
  // rest of the file kept; the first failure is returned as it is.
  base::Status Save(const std::filesystem::path& root, const base::Logger& log) const;
};

// Organisation and project from the settings file unless given on the
// command line; the workflow from --workflow when given, else the file,
// else "ai-coding-session"; --require-trace only when given.
base::Result<TraceInitConfig> ResolveTraceInitConfig(const cli::Command& cmd,
                                                     const std::filesystem::path& root,
                                                     const std::string& project_flag);

}  // namespace qb::tracecmd::init
