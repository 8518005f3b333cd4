// The arguments of one policy run: the attachment's `with` values, the
// runtime inputs of the attestation commands (global or scoped to a policy,
// appended or replacing), the policy's declared inputs with their defaults,
// and the template bindings of policy groups.
//
//   auto args = TRY(ComputeArguments("p", policy.spec().inputs(), with, bindings, logger));
//   auto engine_args = GetInputArguments(args);   // "a,b\nc" -> ["a", "b", "c"]
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::policies {

using StringMap = std::map<std::string, std::string>;

struct RuntimeInputs {
  StringMap global;                                  // appended, every policy
  std::map<std::string, StringMap> scoped;           // appended, per scope name
  StringMap global_override;                         // replaces, every policy
  std::map<std::string, StringMap> scoped_override;  // replaces, per scope name
  bool Empty() const {
    return global.empty() && scoped.empty() && global_override.empty() && scoped_override.empty();
  }

  struct ForPolicy {
    StringMap appended;
    StringMap replacing;
    std::vector<std::string> matched;
  };
  // With `declared`, the policy's declared input names: the unscoped inputs
  // apply to the inputs it declares only, as the commands' help promises
  // ("applies to every declaring policy"); a scoped input is the user's
  // word for that policy and applies whatever it declares.
  ForPolicy For(const std::string& policy_name, const std::string& ref,
                const std::set<std::string>* declared = nullptr) const;
};

bool PolicyScopeMatches(const std::string& scope, const std::string& policy_name,
                        const std::string& ref);
int ScopeSpecificity(const std::string& scope);

// The scope names that matched some policy during one material evaluation.
class ScopeTracker {
 public:
  void Mark(const std::vector<std::string>& names);
  std::vector<std::string> Unmatched(const RuntimeInputs* inputs) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> marked_;
};

// What one evaluation runs with, and which runtime inputs took effect.
struct EvaluationArguments {
  StringMap args;
  std::vector<std::string> overrides;
};

// The renderings of one evaluation's values share its time-out, a
// policy's execution time-out (60 s unless the verifier sets another), and
// each holds at most kBindingMemoryLimit bytes.
inline constexpr std::chrono::seconds kBindingTimeout{60};
inline constexpr size_t kBindingMemoryLimit = size_t{256} << 20;

base::Result<EvaluationArguments> ArgumentsForEvaluation(
    const std::string& policy_name, const std::string& ref,
    const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyInput>& declared,
    const google::protobuf::Map<std::string, std::string>& with, const StringMap* bindings,
    const RuntimeInputs* runtime, ScopeTracker* tracker, const base::Logger& logger,
    std::chrono::nanoseconds timeout = kBindingTimeout);

base::Result<StringMap> ComputeArguments(
    const std::string& name,
    const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyInput>& declared,
    const StringMap& supplied, const StringMap* bindings, const base::Logger& logger,
    std::chrono::nanoseconds timeout = kBindingTimeout);

// Renders {{ inputs.NAME }} / {{ .inputs.NAME }} placeholders; an unknown
// binding renders empty. Only field references of `inputs` are actions this
// renderer knows; any other action is a parse failure. Past the deadline
// the rendering fails with "context deadline exceeded", past its memory
// bound with "memory limit of N bytes exceeded".
base::Result<std::string> ApplyBinding(const std::string& text, const StringMap* bindings,
                                       std::chrono::steady_clock::time_point deadline =
                                           std::chrono::steady_clock::now() + kBindingTimeout);

// Each argument as one string or, when it holds several comma or line
// separated values, a list; empty ones are left out. Always an object.
nlohmann::json GetInputArguments(const StringMap& args);

}  // namespace qb::policies
