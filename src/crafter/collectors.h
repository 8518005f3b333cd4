// Collectors: materials that nobody names on the command line, gathered
// from the run's environment after init and added through the crafter's
// contract-free add (replacing a material of the same name).
//
//   c.RegisterCollectors({std::make_shared<PRMetadataCollector>(runner)});
//   c.RunCollectors(deadline, attestation_id, backend);   // failures are warnings
#pragma once

#include <memory>

#include "crafter/crafter.h"

namespace qb::crafter {

// The pull or merge request the run builds, as a QUILLBEAM_PR_INFO
// material named "pr-metadata-<number>"; nothing outside one.
class PRMetadataCollector : public Collector {
 public:
  explicit PRMetadataCollector(std::shared_ptr<const runners::SupportedRunner> runner)
      : runner_(std::move(runner)) {}
  base::Status Collect(Deadline deadline, Crafter& crafter, std::string_view attestation_id,
                       const api::CASBackend& backend) override;
  std::string ID() const override { return "pr-metadata"; }

 private:
  std::shared_ptr<const runners::SupportedRunner> runner_;
};

// The configuration of AI coding agents in the working folder, one
// QUILLBEAM_AI_AGENT_CONFIG material "ai-agent-config-<agent>" per agent,
// agents in byte order, with the state's head commit as git context. The
// first agent that fails ends the collector; earlier ones stay added.
class AIAgentConfigCollector : public Collector {
 public:
  base::Status Collect(Deadline deadline, Crafter& crafter, std::string_view attestation_id,
                       const api::CASBackend& backend) override;
  std::string ID() const override { return "ai-agent-config"; }
};

}  // namespace qb::crafter
