// discover: the referrer graph around a digest (what an attestation, a piece
// of evidence or an artifact refers to and what refers to it) within the
// current organisation, always printed as JSON.
//
//   root->AddCommand(NewReferrerDiscoverCmd());
#pragma once

#include <memory>

#include "cli/command.h"

namespace qb::attestation {

std::unique_ptr<cli::Command> NewReferrerDiscoverCmd();

}  // namespace qb::attestation
