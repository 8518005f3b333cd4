// What the policy engines share: the policy they run, the interface the
// verifier drives them through, their options, the result of one execution
// and the conversion of a policy's object into a structured violation.
//
//   auto eng = rego::NewEngine({engine::WithAllowedHostnames({"example.com"})});
//   auto res = TRY(eng->Verify(ctx, {.source = src, .name = "sbom"}, input, std::nullopt));
//   for (auto& v : res.violations) log(v.subject + ": " + v.violation);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "policies/engine/context.h"
#include "policies/engine/memory_limit.h"
#include "rego/value.h"

namespace grpc {
class ChannelInterface;
}  // namespace grpc

namespace qb::policies::engine {

// One policy program: a Rego module text or a WebAssembly binary.
struct Policy {
  std::string source;  // JSON "module"
  std::string name;    // subject of plain violations; the Rego module's file name
  // Where the rows of `source` come from, so that errors name the rows the
  // author wrote: rows the loader added after `inserted_after` (the default
  // rules), and the row of the policy document holding the text's first
  // line (0 when the text is not read from a document).
  int inserted_after = 0;
  int inserted = 0;
  int document_row = 0;
};

using PolicyType = std::string;
inline constexpr std::string_view kPolicyTypeRego = "rego";
inline constexpr std::string_view kPolicyTypeWasm = "wasm";
// "wasm" for a source that starts with the WebAssembly magic bytes, else "rego".
PolicyType PolicyTypeOf(std::string_view source);

// The input and output of one execution, each as JSON text.
struct RawData {
  std::string input;
  std::string output;
};

struct PolicyViolation {
  std::string subject;    // always the policy's name
  std::string violation;  // the message
  // The whole object of a structured violation ("message" included); none
  // for a plain text violation.
  std::optional<nlohmann::json> raw_finding;
};

struct EvaluationResult {
  std::vector<PolicyViolation> violations;
  bool skipped = false;
  std::string skip_reason;
  bool ignore = false;  // drop the result: neither success, violation nor skip
  std::optional<RawData> raw_data;
};

// JSON with the keys "violations", "skipped", "skipReason", "ignore", "rawData".
nlohmann::ordered_json ToJson(const EvaluationResult& r);

// The control-plane connection as the frame opens it: a channel, or the way
// to make one when a policy first asks for it, so that an evaluation which
// never discovers never opens one.
class ControlPlaneConnection {
 public:
  using Opener = std::function<std::shared_ptr<grpc::ChannelInterface>()>;

  ControlPlaneConnection() = default;
  ControlPlaneConnection(std::nullptr_t) {}  // NOLINT: none, as a null channel reads
  template <class C, class = std::enable_if_t<std::is_convertible_v<
                         std::shared_ptr<C>, std::shared_ptr<grpc::ChannelInterface>>>>
  ControlPlaneConnection(std::shared_ptr<C> channel)  // NOLINT: a channel is a connection
      : channel_(std::move(channel)) {}
  static ControlPlaneConnection OnFirstUse(Opener open) {
    ControlPlaneConnection c;
    c.open_ = std::move(open);
    return c;
  }

  explicit operator bool() const { return channel_ || open_; }
  std::shared_ptr<grpc::ChannelInterface> Channel() const {
    return channel_ ? channel_ : open_ ? open_() : nullptr;
  }

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
  Opener open_;
};

// Settings read by both engines; shared by the option record and the engine.
struct CommonEngineOptions {
  std::vector<std::string> allowed_hostnames;
  bool include_raw_data = false;
  bool enable_print = false;
  ControlPlaneConnection control_plane_connection;  // the WebAssembly discover host function
  std::string project_name;
  std::string project_version_name;
  bool public_targets_only = false;
};

inline constexpr int32_t kRestrictive = 0;
inline constexpr int32_t kPermissive = 1;

struct Options {
  std::shared_ptr<CommonEngineOptions> common = std::make_shared<CommonEngineOptions>();
  int32_t operating_mode = kRestrictive;          // no setter: every engine runs restrictive
  std::chrono::nanoseconds execution_timeout{0};  // 0: the engine's default
  std::optional<base::Logger> logger;
};

using Option = std::function<void(Options&)>;

Option WithAllowedHostnames(std::vector<std::string> hosts);
Option WithIncludeRawData(bool on);
Option WithEnablePrint(bool on);
Option WithExecutionTimeout(std::chrono::nanoseconds timeout);
Option WithLogger(base::Logger logger);
Option WithGRPCConn(ControlPlaneConnection conn);
Option WithProjectContext(std::string project_name, std::string project_version_name);
Option WithPublicTargetsOnly();

// Always present at the end of every engine's host allow-list.
inline constexpr std::string_view kDefaultAllowedHostnames[] = {"quillbeam.dev", "api.osv.dev"};

// Applies the options in order, then appends the default host names.
Options ApplyOptions(std::span<const Option> options);
inline Options ApplyOptions(std::initializer_list<Option> options) {
  return ApplyOptions(std::span<const Option>(options.begin(), options.size()));
}

// The payload of a result that lacks a field or has it in the wrong form.
struct ResultFormatError {
  std::string field;
};
// "Policy result format error: <field> not found or wrong format".
base::Error MakeResultFormatError(std::string field);

// One object returned by a policy as a violation: its "message" text is the
// violation, the whole object the raw finding.
base::Result<PolicyViolation> NewStructuredViolation(std::string subject,
                                                     const nlohmann::json& object);

// The name a JSON value's type has in the messages ("%T"): "string",
// "json.Number", "bool", "[]interface {}", "map[string]interface {}", "<nil>".
std::string TypeNameOf(const nlohmann::json& v);

using TextMap = std::map<std::string, std::string>;

// The document a policy runs on: JSON text, or a value read once for all the
// policies of a material. A value's text is made on the first call of Text()
// (the WebAssembly engine reads text), once, safely from several threads.
// Text and the functions given must outlive the input.
class Input {
 public:
  Input(std::string_view text) : text_(text) {}    // NOLINT: text converts freely
  Input(const std::string& text) : text_(text) {}  // NOLINT
  Input(const char* text) : text_(text) {}         // NOLINT
  Input(::rego::Value value, std::function<base::Result<std::string>()> make_text);

  // The parsed document; null when the input is text.
  const ::rego::Value* Parsed() const { return lazy_ ? &lazy_->value : nullptr; }
  base::Result<std::string_view> Text() const;
  // Bytes of the input's JSON text; for a value about as many, counted once
  // without making the text.
  uint64_t SizeHint() const;

 private:
  struct Lazy {
    ::rego::Value value;
    std::function<base::Result<std::string>()> make_text;
    std::once_flag once;
    base::Result<std::string> text;
    std::once_flag size_once;
    uint64_t size = 0;
  };
  std::string_view text_;
  std::shared_ptr<Lazy> lazy_;
};

class PolicyEngine {
 public:
  virtual ~PolicyEngine() = default;
  // Whether a stored evaluation with these violations and findings matches
  // what the policy expects for these arguments.
  virtual base::Result<bool> MatchesEvaluation(const Context& ctx, const Policy& policy,
                                               const std::vector<std::string>& violations,
                                               const std::vector<nlohmann::json>& findings,
                                               const TextMap& expected_args) = 0;
  // Whether the arguments an evaluation ran with match the expected ones.
  virtual base::Result<bool> MatchesParameters(const Context& ctx, const Policy& policy,
                                               const TextMap& args,
                                               const TextMap& expected_args) = 0;
  // Runs the policy on the input; `args` none means no "args" key at all.
  virtual base::Result<EvaluationResult> Verify(const Context& ctx, const Policy& policy,
                                                const Input& input,
                                                const std::optional<nlohmann::json>& args) = 0;
};

}  // namespace qb::policies::engine
