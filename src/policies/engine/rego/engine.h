// The Rego engine: runs one Rego policy against one input and reads its
// `result` document into violations, skips and the ignore mark.
//
//   auto eng = rego::NewEngine({engine::WithIncludeRawData(true)});
//   auto res = TRY(eng->Verify(ctx, {.source = src, .name = "sbom-check"}, input, std::nullopt));
//
// Policies are parsed and compiled once per process for each source and
// capability set, and the compiled form is reused by every later engine.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "policies/engine/engine.h"

namespace qb::policies::engine::rego {

inline constexpr std::chrono::seconds kDefaultExecutionTimeout{60};

// Built-ins that restrictive mode never offers, whatever the table holds.
inline constexpr std::string_view kRestrictedBuiltins[] = {"opa.runtime", "rego.parse_module",
                                                           "trace"};
inline constexpr std::string_view kNonRestrictiveCategory = "non-restrictive";

// What a policy may use: the built-ins it may call and the hosts http.send
// may reach (none: every host).
struct Capabilities {
  std::optional<std::vector<std::string>> builtins;  // none: all of the table
  std::optional<std::vector<std::string>> allow_net;
  std::string key;  // identifies the built-in list for the compiled-policy cache
};

class Engine : public PolicyEngine {
 public:
  explicit Engine(Options o);

  base::Result<bool> MatchesEvaluation(const Context& ctx, const Policy& policy,
                                       const std::vector<std::string>& violations,
                                       const std::vector<nlohmann::json>& findings,
                                       const TextMap& expected_args) override;
  base::Result<bool> MatchesParameters(const Context& ctx, const Policy& policy,
                                       const TextMap& args, const TextMap& expected_args) override;
  base::Result<EvaluationResult> Verify(const Context& ctx, const Policy& policy,
                                        const Input& input,
                                        const std::optional<nlohmann::json>& args) override;

  // The capability set of this engine's mode.
  Capabilities GetCapabilities() const;

  int32_t operating_mode() const { return mode_; }
  std::chrono::nanoseconds execution_timeout() const { return timeout_; }
  const CommonEngineOptions& common() const { return *common_; }

 private:
  int32_t mode_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<CommonEngineOptions> common_;
};

// Applies the options; a time-out below one nanosecond becomes 60 seconds.
std::unique_ptr<Engine> NewEngine(std::span<const Option> options);
inline std::unique_ptr<Engine> NewEngine(std::initializer_list<Option> options) {
  return NewEngine(std::span<const Option>(options.begin(), options.size()));
}

// Registers the built-ins that every process has (the guarded http.send and
// quillbeam.vulnerability); NewEngine calls it. Idempotent.
void EnsureProcessBuiltins();

// Drops every compiled policy (tests and benchmarks).
void ClearCompiledPolicies();
size_t CompiledPolicyCount();

}  // namespace qb::policies::engine::rego
