// The `transform` command group: `transform salt` and `transform sonarqube`
// fetch findings from the outside tool and write SARIF and evidence
// documents. They need no login and no control-plane connection.
//
//   root.AddCommand(qb::converters::NewTransformCmd());
//   // quillbeam transform sonarqube --url https://sq --project p --branch main
#pragma once

#include <memory>

#include "cli/command.h"

namespace qb::converters {

std::unique_ptr<cli::Command> NewTransformCmd();
std::unique_ptr<cli::Command> NewTransformSaltCmd();
std::unique_ptr<cli::Command> NewTransformSonarQubeCmd();

}  // namespace qb::converters
