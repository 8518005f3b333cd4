// The administration command groups that the root command carries:
// `workflow` (with `contract` and `attached`), `organization` (with
// `member`, `invitation` and `api-token`), `integration`, `cas-backend` and
// the core `apply`.
//
//   {"workflow", 100, [] { return qb::admin::NewWorkflowCmd(); }},   // a row of app::CoreGroups()
#pragma once

#include <memory>

#include "cli/command.h"

namespace qb::admin {

std::unique_ptr<cli::Command> NewWorkflowCmd();
std::unique_ptr<cli::Command> NewWorkflowContractCmd();
std::unique_ptr<cli::Command> NewAttachedIntegrationCmd();
std::unique_ptr<cli::Command> NewOrganizationCmd();
std::unique_ptr<cli::Command> NewIntegrationCmd();
std::unique_ptr<cli::Command> NewCASBackendCmd();
std::unique_ptr<cli::Command> NewApplyCmd();

}  // namespace qb::admin
