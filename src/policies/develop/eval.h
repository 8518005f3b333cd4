// `policy develop eval`: crafts one local file into a material, runs one
// policy on it through the policy verifier and summarises the result.
//
//   auto summary = TRY(Evaluate({.policy_reference = "p.yaml", .material_kind = "EVIDENCE",
//                                .material_path = "doc.json"}, logger));
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "cli/command.h"
#include "policies/verifier/verifier.h"

namespace qb::policies::develop {

struct EvalOptions {
  std::string policy_reference;
  std::string material_kind;  // empty: detect
  std::map<std::string, std::string> annotations;
  std::string material_path;
  std::map<std::string, std::string> inputs;
  std::vector<std::string> allowed_hostnames;
  bool debug = false;
  AttestationClient attestation_client;
  engine::ControlPlaneConnection control_plane_conn;
  std::string project_name;
  std::string project_version_name;
  // Set by the command, which exits right after: the crafted material's
  // parsed document (a big document's whole tree) is left for the process
  // exit to reclaim instead of being freed node by node.
  bool keep_material_until_exit = false;
};

struct EvalResult {
  std::vector<std::string> violations;
  std::vector<base::Json> findings;
  std::optional<std::vector<std::string>> skip_reasons;
  bool skipped = false;
};

struct EvalSummaryDebugInfo {
  std::vector<base::Json> inputs;
  std::vector<base::Json> raw_results;
};

struct EvalSummary {
  EvalResult result;
  std::optional<EvalSummaryDebugInfo> debug_info;
};

base::Json ToJson(const EvalSummary& s);

base::Result<EvalSummary> Evaluate(const EvalOptions& opts, const base::Logger& logger);

// Cut at the first "="; entries without one are dropped, later keys win.
std::map<std::string, std::string> ParseKeyValue(const std::vector<std::string>& items);

std::unique_ptr<cli::Command> NewPolicyDevelopEvalCmd();

// The `policy` command group with `develop` (init, lint, eval).
std::unique_ptr<cli::Command> NewPolicyCmd();

}  // namespace qb::policies::develop
