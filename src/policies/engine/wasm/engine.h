// The WebAssembly engine: runs a policy compiled to a WebAssembly plug-in by
// calling its "Execute" export with the material as input, and reads the
// JSON result document it returns.
//
//   auto eng = wasm::NewEngine({engine::WithExecutionTimeout(std::chrono::seconds(5))});
//   auto res = TRY(eng->Verify(ctx, {.source = wasm_bytes, .name = "p"}, input, std::nullopt));
//
// A failed execution carries a `wasm::PolicyError` naming its kind, a short
// message and a hint.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "policies/engine/engine.h"
#include "policies/engine/wasm/plugin.h"

namespace qb::policies::engine::wasm {

inline constexpr std::chrono::seconds kDefaultExecutionTimeout{5};

// "http_forbidden", "timeout", "memory", "panic" or "unknown".
using ErrorCategory = std::string;

// A failed execution as the user sees it.
struct PolicyError {
  ErrorCategory category;
  std::string user_message;
  std::string hint;
  std::string original_error;
  // The message, then "\n\nHint: <hint>" when there is one.
  std::string Text() const;
};

// Sorts a runtime error text into its kind, message and hint.
PolicyError ClassifyError(const std::string& text);

class Engine : public PolicyEngine {
 public:
  explicit Engine(Options o);

  base::Result<bool> MatchesEvaluation(const Context&, const Policy&,
                                       const std::vector<std::string>&,
                                       const std::vector<nlohmann::json>&,
                                       const TextMap&) override {
    return true;
  }
  base::Result<bool> MatchesParameters(const Context&, const Policy&, const TextMap&,
                                       const TextMap&) override {
    return true;
  }
  base::Result<EvaluationResult> Verify(const Context& ctx, const Policy& policy,
                                        const Input& input,
                                        const std::optional<nlohmann::json>& args) override;

  std::chrono::nanoseconds execution_timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  base::Logger logger_;
  std::shared_ptr<CommonEngineOptions> common_;
};

// Applies the options; a zero time-out becomes 5 seconds.
std::unique_ptr<Engine> NewEngine(std::span<const Option> options);
inline std::unique_ptr<Engine> NewEngine(std::initializer_list<Option> options) {
  return NewEngine(std::span<const Option>(options.begin(), options.size()));
}

// quillbeam_discover in "env" and "extism:host/user": the JSON form of the
// control plane's answer, or 0 without a connection or on a failure.
std::vector<UserFunction> CreateDiscoverHostFunctions(const ControlPlaneConnection& conn);

// Decodes a plug-in's output into a result (the output record's rules).
base::Result<EvaluationResult> DecodeOutput(const std::string& policy_name,
                                            std::string_view output);

}  // namespace qb::policies::engine::wasm
