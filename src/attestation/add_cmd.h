// attestation add and its action.
//
//   auto a = NewAttestationAdd({.actions = opts, .local_state_path = p});
//   auto mats = TRY(a->Run("", "bin", "./app", "ARTIFACT", {}));
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attestation/action.h"
#include "attestation/deps.h"
#include "attestation/policy_inputs.h"
#include "attestation/run_events.h"
#include "attestation/status.h"
#include "cli/command.h"
#include "frame/root.h"

namespace qb::attestation {

struct AttestationAddOpts {
  const frame::ActionsOpts* actions = nullptr;
  std::string cas_uri;
  std::string cas_ca_path;
  bool connection_insecure = false;
  std::string registry_server, registry_username, registry_password;
  std::string local_state_path;
  bool no_strict_validation = false;
  bool skip_secret_redaction = false;
  int max_extract_entries = 0;
  int64_t max_extract_size = 0;
  bool replace = false;
  std::string step;
  CallLimits limits;
};

class AttestationAdd {
 public:
  base::Result<std::vector<AttestationStatusMaterial>> Run(
      const std::string& attestation_id, const std::string& name, const std::string& value,
      const std::string& kind, const crafter::RuntimeAnnotations& annotations,
      const std::vector<PolicyInputFromFile>& input_files = {},
      const std::vector<PolicyInput>& inputs = {});
  base::Result<std::map<std::string, std::vector<PolicyEvaluation>>> GetPolicyEvaluations(
      const std::string& attestation_id);
  const CallLimits& limits() const { return opts_.limits; }

 private:
  friend std::unique_ptr<AttestationAdd> NewAttestationAdd(const AttestationAddOpts& opts);
  base::Result<std::vector<AttestationStatusMaterial>> AddMaterial(
      crafter::Crafter& c, const std::string& attestation_id, const std::string& name,
      const std::string& value, const std::string& kind,
      const crafter::RuntimeAnnotations& annotations,
      const std::vector<PolicyInputFromFile>& input_files,
      const std::shared_ptr<const policies::RuntimeInputs>& runtime_inputs);
  AttestationAddOpts opts_;
  std::vector<crafter::NewOpt> crafter_opts_;
};

std::unique_ptr<AttestationAdd> NewAttestationAdd(const AttestationAddOpts& opts);

// --max-extract-size in bytes: "512M", "1.5g", "1GiB"; a unit is required.
base::Result<int64_t> ParseMaxExtractSize(const std::string& text);

// The run events of a successful add: one summary when an archive gave more
// than 20 materials (a timeline of hundreds of rows helps nobody), one event
// per material otherwise, then the archive's own evidence when an archive of
// an explodable kind was expanded. Lost events are the recorder's business.
void RecordMaterialsAdded(RunEventRecorder& rec, const crafter::Crafter& c, const std::string& name,
                          const std::string& kind, const std::string& value,
                          const std::vector<AttestationStatusMaterial>& added);

base::Error WithMaterialExistsHint(const base::Error& err);
void DisplayMaterialInfo(const AttestationStatusMaterial& m,
                         const std::vector<PolicyEvaluation>& evals);

struct GroupFlags;
std::unique_ptr<cli::Command> NewAttestationAddCmd(const std::shared_ptr<GroupFlags>& group);

}  // namespace qb::attestation
