// Run events: the progress of an attestation reported to the control plane
// (attestation started, material added or failed). Best effort: each call
// waits at most 2 seconds, an Unimplemented answer switches the recorder
// off, and no command fails because an event was lost.
//
//   RunEventRecorder rec = NewRunEventRecorderFromState(conn, state, logger);
//   (void)rec.WithStep("sast-scan").Record(MaterialAddedEvent(crafter, material, false));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attestation/deps.h"
#include "attestation/status.h"
#include "base/error.h"
#include "base/log.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "crafter/crafter.h"
#include "frame/connection.h"

namespace qb::attestation {

using RunEvent = controlplane::v1::WorkflowRunEvent;

class RunEventRecorder {
 public:
  RunEventRecorder() = default;
  RunEventRecorder(std::shared_ptr<frame::Connection> client, std::string run_id,
                   base::Logger logger, std::chrono::milliseconds timeout)
      : client_(std::move(client)),
        run_id_(std::move(run_id)),
        logger_(std::move(logger)),
        timeout_(timeout),
        disabled_(run_id_.empty() || !client_) {}

  RunEventRecorder& WithStep(const std::string& step);
  base::Status Record(std::optional<RunEvent> event);
  bool disabled() const { return disabled_; }

 private:
  std::shared_ptr<frame::Connection> client_;
  std::string run_id_;
  base::Logger logger_;
  std::chrono::milliseconds timeout_{2000};
  bool disabled_ = true;
  std::string step_;
};

RunEventRecorder NewRunEventRecorderFromState(std::shared_ptr<frame::Connection> conn,
                                              const ::attestation::v1::CraftingState* state,
                                              const base::Logger& logger);

RunEvent AttestationStartedEvent(const ::attestation::v1::CraftingState& state, bool remote_state,
                                 const std::string& cli_version);
RunEvent MaterialAddedEvent(const crafter::Crafter& c, const AttestationStatusMaterial& m,
                            bool added_by_collector);
RunEvent MaterialFailedEvent(const crafter::Crafter& c, const std::string& name,
                             const std::string& kind, const std::string& value,
                             const base::Error& err);
// One summary for an archive that gave more than 20 materials.
RunEvent ArchiveAddedEvent(const crafter::Crafter& c, const std::string& name,
                           const std::string& kind, const std::string& value,
                           const std::vector<AttestationStatusMaterial>& added);
std::vector<RunEvent> CollectedMaterialEvents(const crafter::Crafter& c,
                                              const base::Logger& logger);

RunEvent::PolicyCounts PolicyCounts(const ::attestation::v1::CraftingState& state,
                                    const std::string& material_name);
std::string DisplayValue(const std::string& value);
std::string TruncateBytes(const std::string& text, size_t limit);

}  // namespace qb::attestation
