// attestation event: a custom step of the pipeline (a scan, a deployment)
// recorded in the timeline of the attestation in progress. Built never to
// break a pipeline: every failure of its own run is a warning and exit 0.
//
//   auto status = TRY(ParseRunEventStatus("started"));
//   AttestationEvent action(opts, local_state_path);
//   bool recorded = TRY(action.Run(attestation_id, "sast-scan", status, std::nullopt, "msg"));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "attestation/deps.h"
#include "attestation/run_events.h"
#include "base/error.h"
#include "cli/command.h"
#include "frame/root.h"

namespace qb::attestation {

using RunEventStatus = RunEvent::Status;
using RunEventProgress = RunEvent::Progress;

// "started", "succeeded", "failed", "canceled", "skipped": exact names only.
base::Result<RunEventStatus> ParseRunEventStatus(const std::string& name);
// The status names joined by ", ", for help and error texts.
std::string RunEventStatusNames();

// None when neither flag was given; both must be given together.
base::Result<std::optional<RunEventProgress>> ParseRunEventProgress(bool current_given,
                                                                    bool total_given,
                                                                    const std::string& current,
                                                                    const std::string& total);
// current >= 0, total > 0, current <= total.
base::Status ValidateRunEventProgress(const RunEventProgress& p);

class AttestationEvent {
 public:
  AttestationEvent(const frame::ActionsOpts* opts, std::string local_state_path)
      : opts_(opts), local_state_path_(std::move(local_state_path)) {}

  // True when the event was sent; false (and no error) for a dry run.
  base::Result<bool> Run(const std::string& attestation_id, const std::string& key,
                         RunEventStatus status, const std::optional<RunEventProgress>& progress,
                         const std::string& message);

 private:
  base::Result<::attestation::v1::CraftingState> LocalState();
  const frame::ActionsOpts* opts_;
  std::string local_state_path_;
};

struct GroupFlags;
std::unique_ptr<cli::Command> NewAttestationEventCmd(const std::shared_ptr<GroupFlags>& group);

}  // namespace qb::attestation
