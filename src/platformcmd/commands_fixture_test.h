// The platform commands run in this process against the local platform
// server: a bare root with the global `--yes`, the process settings and
// global options pointing at the server, standard output, standard input
// and the log captured per run.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "frame/output.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "platform/backend_fixture_test.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd::testing {

struct Run {
  base::Status status;
  std::string out;
  std::vector<std::string> logs;
  std::string Error() const { return status ? "" : status.error().Message(); }
};

// The policy group as the core makes it (one development command), with
// the platform's commands added, and the other compliance groups.
inline void AddComplianceGroups(cli::Command& root) {
  auto policy = cli::Command::New({.use = "policy", .short_help = "Craft quillbeam policies"});
  policy->AddCommand(cli::Command::New(
      {.use = "develop",
       .short_help = "Develop policies",
       .run = [](cli::Command&, const cli::Args&) { return base::Status(base::Ok()); }}));
  AddPolicyCommands(*policy);
  root.AddCommand(std::move(policy));
  root.AddCommand(NewPolicyGroupCmd());
  root.AddCommand(NewFrameworkCmd());
  root.AddCommand(NewRequirementCmd());
  root.AddCommand(NewFindingCmd());
  root.AddCommand(NewEvidenceCmd());
  root.AddCommand(NewKnowledgeBaseCmd());
  root.AddCommand(NewWorkflowTemplateCmd());
  root.AddCommand(NewAdminCmd());
  auto integration =
      cli::Command::New({.use = "integration", .short_help = "Third party integrations"});
  integration->AddCommand(cli::Command::New({.use = "registered", .short_help = "core"}));
  SwapIntegrationSubgroups(*integration);
  root.AddCommand(std::move(integration));
}

class Commands {
 public:
  platform::testing::Backend backend;
  // Answers of the console check; the prompts read `stdin` below.
  bool console = true;

  Commands() {
    frame::Settings::Global().Reset();
    frame::Settings::Global().Set("platform.API", backend.server->URL());
    frame::Settings::Global().Set("organization", "acme");
    StdinIsConsole() = [this] { return console; };
  }
  ~Commands() {
    frame::SetStdout(nullptr);
    SetStdin(nullptr);
    frame::SetGlobalActionOpts(nullptr);
    frame::Settings::Global().Reset();
  }

  Run Exec(std::vector<std::string> args, const std::string& format = "table",
           const std::string& stdin_text = "") {
    auto root = cli::Command::New({.use = "quillbeam"});
    root->PersistentFlags().Bool("yes", "y", false, "Skip confirmation");
    root->AddCommand(NewProductCmd());
    root->AddCommand(NewProjectCmd());
    root->AddCommand(NewEnvironmentCmd());
    root->AddCommand(NewDeploymentCmd());
    AddComplianceGroups(*root);
    root->AddCommand(NewApplyCmd());
    std::ostringstream out, help;
    std::istringstream in(stdin_text);
    root->SetOut(&help);
    root->SetErr(&help);
    frame::SetStdout(&out);
    SetStdin(&in);
    auto global = std::make_unique<frame::ActionsOpts>(backend.global);
    global->output_format = format;
    frame::SetGlobalActionOpts(std::move(global));
    size_t logged = backend.logs->size();
    Run r;
    r.status = root->Execute(args).status;
    r.out = out.str() + help.str();
    r.logs.assign(backend.logs->begin() + static_cast<long>(logged), backend.logs->end());
    frame::SetStdout(nullptr);
    SetStdin(nullptr);
    return r;
  }
};

inline bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Whether a line logged during the run holds `needle`.
inline bool Logged(const Run& r, const std::string& needle) {
  for (const auto& l : r.logs)
    if (Contains(l, needle)) return true;
  return false;
}

}  // namespace qb::platformcmd::testing
