// The batch checks of an apply dry run: resources defined in more than one
// file, and references from one document to a resource that is neither in
// the batch nor on the platform. References are read through small shapes
// that hold only the keys that carry them, matched without regard to case;
// the platform validates each document in full during its own dry run.
//
//   auto warnings = ValidateBatchDuplicates(table);
//   TRY(ValidateCrossReferences(table, server_names));   // one error for every problem
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/apply_records.h"

namespace qb::platform {

// The names the platform holds, by set.
struct ServerNames {
  std::vector<std::string> policies, requirements, policy_groups, contracts;
};

std::vector<DuplicateWarning> ValidateBatchDuplicates(const KindTable& table);

// "cross-reference validation failed:\n  <message>\n  <message>..." when any
// reference fails.
base::Status ValidateCrossReferences(const KindTable& table, const ServerNames& server);

// The text after the last "/", cut before the first "@".
std::string RequirementNameFromRef(std::string_view ref);
// The organisation's own policy a reference names ("p", "quillbeam://p@v1"),
// empty for references to a provider, another organisation, a file or an
// address.
std::string LocalPolicyRefName(std::string_view ref);

// A workflow template's "spec.contract_ref" (empty when absent).
base::Result<std::string> WorkflowTemplateContractRef(std::string_view raw);

// The reference readers: each decodes the raw document into its shape.
base::Result<std::vector<std::string>> ExtractPolicyRefsFromRequirement(std::string_view raw);
base::Result<std::vector<std::string>> FindDuplicateManualProofNames(std::string_view raw);
base::Result<std::vector<std::string>> ExtractRequirementRefsFromFramework(std::string_view raw);
base::Result<std::vector<std::string>> ExtractRequirementRefsFromPolicyGroup(std::string_view raw);
base::Result<std::vector<std::string>> ExtractPolicyRefsFromPolicyGroup(std::string_view raw);
base::Result<std::vector<std::string>> ExtractPolicyRefsFromContract(std::string_view raw);
base::Result<std::vector<std::string>> ExtractPolicyGroupRefsFromContract(std::string_view raw);
base::Result<std::vector<std::string>> ExtractRequirementRefsFromContract(std::string_view raw);

}  // namespace qb::platform
