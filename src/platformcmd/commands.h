// The platform's command groups, one file each, over the platform actions.
// Every command builds its own platform action options when it runs, runs
// one action and prints through the output switch (output.h).
//
//   root.AddCommand(platformcmd::NewProductCmd());
//   // quillbeam product version list --product shop --page 2
#pragma once

#include <memory>

#include "cli/command.h"

namespace qb::platformcmd {

std::unique_ptr<cli::Command> NewProductCmd();
std::unique_ptr<cli::Command> NewProductVersionCmd();
std::unique_ptr<cli::Command> NewProductVersionApplicabilityCmd();
std::unique_ptr<cli::Command> NewProductAPITokenCmd();
std::unique_ptr<cli::Command> NewProjectCmd();
std::unique_ptr<cli::Command> NewProjectVersionCmd();
std::unique_ptr<cli::Command> NewEnvironmentCmd();
std::unique_ptr<cli::Command> NewDeploymentCmd();
std::unique_ptr<cli::Command> NewPolicyGroupCmd();
std::unique_ptr<cli::Command> NewFrameworkCmd();
std::unique_ptr<cli::Command> NewRequirementCmd();
std::unique_ptr<cli::Command> NewFindingCmd();
std::unique_ptr<cli::Command> NewEvidenceCmd();
std::unique_ptr<cli::Command> NewKnowledgeBaseCmd();
// Where `knowledge-base download --output -` writes; tests replace it.
int& KnowledgeBaseStdoutFd();
std::unique_ptr<cli::Command> NewApplyCmd();

std::unique_ptr<cli::Command> NewWorkflowTemplateCmd();
// Hidden: instance API tokens, SAML identity providers, feature flags.
std::unique_ptr<cli::Command> NewAdminCmd();

// The core `integration` group's `available`, `registered` and `attached`
// replaced by the platform's; the group keeps its short help.
void SwapIntegrationSubgroups(cli::Command& integration);

// The core `workflow` group through the platform: `create` with the
// template flags, `list` and `describe` with each workflow's template,
// `contract delete` confirmed and sent to the platform.
void RouteWorkflowThroughPlatform(cli::Command& workflow);

// The platform's policy commands added to the core `policy` group.
void AddPolicyCommands(cli::Command& policy);

// Adds the platform's organisation settings flags to the core
// `organization update`: after the core update succeeds, the flags given
// (also as false) are sent in one settings update for the organisation
// named by `--name`; none given, nothing is sent.
void ExtendOrgUpdate(cli::Command& update);

}  // namespace qb::platformcmd
