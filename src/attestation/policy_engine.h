// The policy engine behind the crafter: the verifier of the policy layer
// seen through the crafter's verifier interface.
//
//   opts.push_back(crafter::WithPolicyVerifierFactory(PolicyEngine()));
#pragma once

#include <memory>

#include "attestation/deps.h"

namespace qb::attestation {

std::shared_ptr<crafter::PolicyVerifierFactory> PolicyEngine();

}  // namespace qb::attestation
