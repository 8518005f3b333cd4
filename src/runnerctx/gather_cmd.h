// The `gather-runner-context` command: checks its flags and hands them to
// the runner-context gatherer, which writes the document file.
//
//   root.AddCommand(qb::runnerctx::NewGathererCmd());
//   // quillbeam gather-runner-context --runner-provider github --runner-org o --runner-repo r
#pragma once

#include <memory>

#include "cli/command.h"

namespace qb::runnerctx {

std::unique_ptr<cli::Command> NewGathererCmd();

}  // namespace qb::runnerctx
