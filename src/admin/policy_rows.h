// Records of policy evaluations shared by the run describe and the
// attestation status, and the table rows that print them in both places.
//
//   frame::TableWriter t;
//   PoliciesTable(evals, t, frame::Flags().debug);
//   t.AppendRow({"Summary", RunPolicyCountSummary(counts)});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "frame/table.h"
#include "google/protobuf/message.h"

namespace qb::admin {

// Attestation-level evaluations are grouped under this key.
inline constexpr const char* kAttestationEvaluationsKey = "QUILLBEAM.ATTESTATION";

struct Annotation {
  std::string name, value;
};

struct PolicyViolation {
  std::string subject, message;
  bool suppress = false;
  // The control plane's findings with snake-case keys; null when absent.
  base::Json vulnerability, sast, license_violation;
};

struct PolicyReference {
  std::string name;
  std::map<std::string, std::string> digest;
};

struct PolicyEvaluation {
  std::string name, material_name, body, description;
  std::map<std::string, std::string> annotations;
  std::vector<PolicyViolation> violations;
  std::optional<PolicyReference> policy_reference;
  std::map<std::string, std::string> with;
  std::string type;
  bool skipped = false;
  std::vector<std::string> skip_reasons;
  bool gate = false;
};

using PolicyEvaluationMap = std::map<std::string, std::vector<PolicyEvaluation>>;

struct Material {
  std::string name, value, raw_value, hash, tag, filename, type;
  std::vector<Annotation> annotations;
  bool uploaded_to_cas = false, embedded_inline = false;
};

struct PolicyEvaluationStatus {
  std::string strategy;
  bool bypassed = false, blocked = false, has_violations = false, has_gated_violations = false;
  std::string status;
  int64_t total = 0, passed = 0, skipped = 0, violated = 0, suppressed = 0;
  bool has_gates = false;
};

struct PolicyEvaluationsRef {
  std::string digest;
  std::string reason;  // "TOO_LARGE", or why they could not be read
  int64_t size = 0;
  bool inlined = false;
};

struct RunEventPolicyCount {
  int64_t evaluated = 0, passed = 0, violated = 0, skipped = 0;
  std::vector<std::string> violated_policies;
};

base::Json ToJson(const RunEventPolicyCount& c);

base::Json ToJson(const PolicyEvaluation& e);
// A finding message with its schema's snake-case field names; null when it
// does not print.
base::Json FindingJson(const google::protobuf::Message& m);
base::Json ToJson(const PolicyViolation& v);

// One continuation row per evaluation: "name: verdict" with a coloured verdict.
void PoliciesTable(const std::vector<PolicyEvaluation>& evals, frame::TableWriter& t, bool debug);

std::string ViolationSummary(const PolicyViolation& v);
std::string JoinTag(const std::string& severity, const std::string& tag);
// pkg:npm/left%20pad?arch=any -> "left pad".
std::string PrettyPurl(const std::string& purl);
std::string PrettyAssessmentStatus(const std::string& status);

std::string RunPolicyCountSummary(const std::optional<RunEventPolicyCount>& c);
void AppendPolicyStrategyRows(const PolicyEvaluationStatus& s, frame::TableWriter& t);
std::vector<std::string> PolicyEvaluationsRefNotice(
    const std::optional<PolicyEvaluationsRef>& ref,
    const std::optional<PolicyEvaluationStatus>& status);
void AppendPolicyEvaluationsBundleRow(const std::optional<PolicyEvaluationsRef>& ref,
                                      frame::TableWriter& t);
// The attestation-level policies (or the notice when they are stored
// outside the attestation), then the bundle row.
void AppendPolicySection(const PolicyEvaluationMap& evals,
                         const std::optional<PolicyEvaluationsRef>& ref,
                         const std::optional<PolicyEvaluationStatus>& status, frame::TableWriter& t,
                         bool debug);

// Text from stored attestations made safe to print (base::EscapeControl):
// line breaks stay, other control characters are escaped (\x1b), so a
// stored value cannot drive the terminal.
using base::EscapeControl;

}  // namespace qb::admin
