// The contract every CI runner fulfils, and `Generic`, the runner of a
// process that runs under no known CI system.
//
//   std::unique_ptr<SupportedRunner> r = NewRunner(kind, token, logger);   // factory.h
//   if (!r->CheckEnv()) return Fail("not in the expected CI system");
//   ResolvedEnvVars vars = r->ResolveEnvVars();   // errors non-empty: failure
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::crafter::runners {

using RunnerType = workflowcontract::v1::CraftingSchema::Runner::RunnerType;

// The value name of a runner kind ("GITHUB_ACTION"); the decimal digits for
// a number without a name.
std::string RunnerTypeName(RunnerType kind);

// The moment a call must be finished by; `kNoDeadline` waits as long as it
// takes. Calls that reach the network honour it.
using Deadline = std::chrono::system_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Where the runner is hosted. Other numbers may appear (read from a stored
// state) and print as "unknown".
enum class RunnerEnvironment : int { kManaged = 0, kSelfHosted = 1, kUnknown = 2 };

// "managed", "self-hosted", or "unknown" for every other value.
std::string_view String(RunnerEnvironment env);

// One environment variable that a runner records.
struct EnvVarDefinition {
  std::string name;
  bool optional = false;  // when false, an empty or unset value fails resolution
  bool identity = false;  // names a person; part of the known-identity redaction

  bool operator==(const EnvVarDefinition&) const = default;
};

// The result of reading a runner's variables: `vars` is absent exactly when
// `errors` is not empty.
struct ResolvedEnvVars {
  std::optional<std::map<std::string, std::string>> vars;
  std::vector<base::Error> errors;
};

enum class VerificationStatus : int {
  kVerified = 1,       // the platform verified the signature
  kUnverified = 2,     // it could not, or the commit is unsigned
  kUnavailable = 3,    // no verdict could be obtained
  kNotApplicable = 4,  // the platform has nothing to verify
};

// The platform's verdict on a commit's signature.
struct CommitVerification {
  bool attempted = false;
  VerificationStatus status = VerificationStatus::kUnavailable;
  std::string reason;
  std::string platform;  // "github" or "gitlab"
  std::string key_id;
  std::string signature_algorithm;
};

class SupportedRunner {
 public:
  virtual ~SupportedRunner() = default;

  // True when the process runs under this CI system. No side effects.
  virtual bool CheckEnv() const = 0;
  virtual RunnerEnvironment Environment() const = 0;
  // The raw OpenID Connect token obtained from the CI system, or empty.
  virtual std::string FederatedToken() const = 0;
  virtual RunnerType ID() const = 0;
  // True when the runner holds a verified OpenID Connect token.
  virtual bool IsAuthenticated() const = 0;
  // The recorded variables in their fixed order; reads nothing.
  virtual std::vector<EnvVarDefinition> ListEnvVars() const = 0;
  // Writes the attestation report for the CI system (plain text, the
  // attestation's view URL, possibly empty).
  virtual base::Status Report(std::string_view content, std::string_view url) const = 0;
  virtual ResolvedEnvVars ResolveEnvVars() const = 0;
  // The URL of the CI run or job, empty when it cannot be formed.
  virtual std::string RunURI() const = 0;
  // Nothing when the runner does not verify commits.
  virtual std::optional<CommitVerification> VerifyCommitSignature(
      Deadline deadline, std::string_view commit_hash) const = 0;
  // The pipeline definition named by the runner's token, empty otherwise.
  virtual std::string WorkflowFilePath() const = 0;
};

// The fallback runner; concrete runners take from it what they do not
// define themselves.
class Generic : public SupportedRunner {
 public:
  bool CheckEnv() const override { return true; }
  RunnerEnvironment Environment() const override { return RunnerEnvironment::kUnknown; }
  std::string FederatedToken() const override { return {}; }
  RunnerType ID() const override {
    return workflowcontract::v1::CraftingSchema::Runner::RUNNER_TYPE_UNSPECIFIED;
  }
  bool IsAuthenticated() const override { return false; }
  std::vector<EnvVarDefinition> ListEnvVars() const override { return {}; }
  base::Status Report(std::string_view, std::string_view) const override { return base::Ok(); }
  ResolvedEnvVars ResolveEnvVars() const override;
  std::string RunURI() const override { return {}; }
  std::optional<CommitVerification> VerifyCommitSignature(Deadline,
                                                          std::string_view) const override {
    return std::nullopt;
  }
  std::string WorkflowFilePath() const override { return {}; }
};

}  // namespace qb::crafter::runners
