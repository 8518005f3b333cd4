// Finding types: the typed records that structured violations of a policy
// become when its metadata declares a finding type, their validation, and
// their attachment to the violation stored in the attestation.
//
//   auto rec = TRY(findings::ValidateFinding("VULNERABILITY", violation.raw_finding.value()));
//   TRY(findings::SetViolationFinding(&pb_violation, "VULNERABILITY", *rec));
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"

namespace qb::policies::findings {

inline constexpr const char* kVulnerability = "VULNERABILITY";
inline constexpr const char* kSAST = "SAST";
inline constexpr const char* kLicenseViolation = "LICENSE_VIOLATION";

// An empty record of the type's finding message; null for an unknown type
// (names are compared exactly).
std::unique_ptr<google::protobuf::Message> NewFindingRecord(const std::string& type);

// Decodes the raw object into the type's record (keys with underscores or in
// lower camel case; keys the record lacks are ignored) and checks its field
// rules.
base::Result<std::unique_ptr<google::protobuf::Message>> ValidateFinding(const std::string& type,
                                                                         const nlohmann::json& raw);

// Puts the record into the violation's finding branch of its type.
base::Status SetViolationFinding(::attestation::v1::PolicyEvaluation::Violation* violation,
                                 const std::string& type, const google::protobuf::Message& finding);

}  // namespace qb::policies::findings
