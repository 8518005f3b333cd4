// The run timeline below the describe table: the attestation's start and
// end, each material added or failed, and the pipeline's custom steps with
// the materials added in them, drawn as a tree from the recorded run events.
//
//   RenderRunTimeline(out, run.events, run.progress ? &*run.progress : nullptr,
//                     /*status=*/nullptr, std::chrono::system_clock::now());
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "admin/workflow_run.h"

namespace qb::admin {

// "quillbeam.material.sbom" -> "sbom", "quillbeam.attestation" ->
// "attestation"; other keys unchanged.
std::string RunStepName(std::string_view key);

// Writes the header line and the tree, or nothing when no event came from
// the CLI. Times of day are local; `now` measures steps still running.
void RenderRunTimeline(std::ostream& out, const std::vector<RunEvent>& events,
                       const RunProgress* progress, const PolicyEvaluationStatus* status,
                       base::TimePoint now);

// "0s", "45s", "2m5s", "1h0m3s": rounded to the second, halves away from zero.
std::string TimelineDuration(base::TimePoint from, base::TimePoint to);

}  // namespace qb::admin
