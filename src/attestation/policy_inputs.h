// Policy inputs given at run time to `attestation add`: literal overrides
// (--policy-input [<policy>:]<input>=<value>) and values read from one
// column of a CSV, TSV, text or JSON file
// (--policy-input-from-file [<policy>:]<input>=<file>[:<column>]).
//
//   auto in = TRY(ParsePolicyInput("radamsa:min_iterations=10"));
//   auto values = TRY(ExtractColumnValues("exception.csv", "Path"));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attestation/deps.h"
#include "base/error.h"
#include "materials/kinds.h"
#include "policies/verifier/resource.h"

namespace qb::attestation {

struct PolicyInput {
  std::string policy, input, value;
};

struct PolicyInputFromFile {
  std::string policy, input, column, file;
  // The fetched copy `file` names, removed when the last copy of this goes.
  std::shared_ptr<const policies::ResourcePath> fetched;
};

// The four maps the policy engine reads; file values append to the
// contract's value, flag values replace it.
struct PolicyRuntimeInputs {
  std::map<std::string, std::string> global;
  std::map<std::string, std::map<std::string, std::string>> scoped;
  std::map<std::string, std::string> global_override;
  std::map<std::string, std::map<std::string, std::string>> scoped_override;
  bool Empty() const {
    return global.empty() && scoped.empty() && global_override.empty() && scoped_override.empty();
  }
};

base::Result<PolicyInput> ParsePolicyInput(const std::string& entry);
base::Result<PolicyInputFromFile> ParsePolicyInputFromFile(const std::string& entry);
base::Result<std::vector<PolicyInput>> ParsePolicyInputs(const std::vector<std::string>& entries);
// Parses the entries and turns each file into a local path.
base::Result<std::vector<PolicyInputFromFile>> ResolvePolicyInputFiles(
    const std::vector<std::string>& entries);

// The largest policy input file, the bound of a material read whole: its
// values go to every policy the material meets.
inline constexpr int64_t kMaxPolicyInputFileBytes = materials::kMaxDocumentBytes;

// The text of a policy input file: only a regular file (a FIFO, a device
// or a pipe such as a process substitution is refused before a byte is
// read) of at most kMaxPolicyInputFileBytes.
base::Result<std::string> ReadPolicyInputFile(const std::string& path);

base::Result<std::vector<std::string>> ExtractColumnValues(const std::string& path,
                                                           const std::string& column);

// None when both lists are empty.
base::Result<std::optional<PolicyRuntimeInputs>> BuildRuntimeInputs(
    const std::vector<PolicyInputFromFile>& files, const std::vector<PolicyInput>& inputs);

// Evidence names of the input files of material `id`: "<id>-<input>",
// numbered when a name repeats.
std::vector<std::string> PolicyInputEvidenceNames(const std::string& id,
                                                  const std::vector<PolicyInputFromFile>& files);

}  // namespace qb::attestation
