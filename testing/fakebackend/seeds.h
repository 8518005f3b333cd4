// The catalogue a fresh local platform starts with: two built-in
// frameworks with nested sections over built-in requirements (one
// inactive, one evaluated at product level, with display names, several
// revisions and manual proofs with periodicity), and the
// "dependency-track" integration on offer.
//
//   std::lock_guard l(model->mu());
//   fakebackend::SeedCatalogue(*model);
#pragma once

#include "fakebackend/model.h"

namespace qb::fakebackend {

// Adds what is missing (hold mu); seeding twice adds nothing.
void SeedCatalogue(Model& m);

// The built-in workflow template "sast-scan": scheduled and pull-request
// delivery, a required and an optional input. Apart from the catalogue, so
// a platform can start with no templates at all. Hold mu.
void SeedWorkflowTemplates(Model& m);

}  // namespace qb::fakebackend
