#include "policies/engine/wasm/engine.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "policies/engine/builtins/discover.h"
#include "policies/engine/wasm/plugin.h"

namespace qb::policies::engine::wasm {

namespace {

constexpr size_t kLoggedOutputLimit = 4096;
constexpr std::string_view kTrapMarker = "(wasm trap)";

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string HostOf(std::string url) {
  if (url.starts_with("https://")) url.erase(0, 8);
  if (url.starts_with("http://")) url.erase(0, 7);
  return url.substr(0, url.find_first_of("/:"));
}

std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

// The value of `key` in `obj`, matched without regard to letter case; null
// counts as absent.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* exact = nullptr;
  const nlohmann::json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k == key) exact = &*it;
    if (!folded && k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      folded = &*it;
  }
  const nlohmann::json* v = exact ? exact : folded;
  return v && !v->is_null() ? v : nullptr;
}

base::Error TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", TypeNameOf(v), key,
                      want);
}

}  // namespace

std::vector<UserFunction> CreateDiscoverHostFunctions(const ControlPlaneConnection& conn) {
  std::shared_ptr<builtins::ReferrerClient> client;
  if (conn) client = std::make_shared<builtins::GrpcReferrerClient>(conn);
  auto svc = std::make_shared<builtins::DiscoverService>(client);
  auto fn = [svc](CurrentPlugin& p, std::span<const ::wasm::Value> a,
                  std::span<::wasm::Value> r) -> base::Status {
    r[0] = ::wasm::Value::I64(0);
    auto digest = p.Block(static_cast<uint64_t>(a[0].i64()));
    if (!digest) return base::Ok();
    std::string kind;
    if (a[1].i64() != 0) {
      auto k = p.Block(static_cast<uint64_t>(a[1].i64()));
      if (!k) return base::Ok();
      kind = std::string(*k);
    }
    auto answer = builtins::DiscoverHostAnswer(p.context(), *svc, std::string(*digest), kind);
    if (!answer) return base::Ok();
    r[0] = ::wasm::Value::I64(static_cast<int64_t>(TRY(p.Alloc(*answer))));
    return base::Ok();
  };
  ::wasm::FuncType t{{::wasm::ValType::kI64, ::wasm::ValType::kI64}, {::wasm::ValType::kI64}};
  return {{"env", "quillbeam_discover", t, fn},
          {std::string(kHostUser), "quillbeam_discover", t, fn}};
}

std::string PolicyError::Text() const {
  return hint.empty() ? user_message : fmt::format("{}\n\nHint: {}", user_message, hint);
}

PolicyError ClassifyError(const std::string& text) {
  static const RE2 kForbiddenUrl(R"(HTTP request to '(.+?)' is not allowed)");
  static const RE2 kPanic(R"(runtime error: ([^(]*?)(?:\s+\(wasm trap\)|$))");
  PolicyError e;
  e.original_error = text;
  std::string url;
  if (RE2::PartialMatch(text, kForbiddenUrl, &url)) {
    e.category = "http_forbidden";
    e.user_message = fmt::format(
        "HTTP request blocked - hostname '{}' is not in the allowed hosts list", HostOf(url));
    e.hint = fmt::format(
        "Add the hostname using --allowed-hostnames flag or configure it in your policy "
        "engine.\nAttempted URL: {}",
        url);
    return e;
  }
  if (text.find("Host not allowed") != std::string::npos) {
    e.category = "http_forbidden";
    e.user_message = "HTTP request blocked - hostname is not in the allowed hosts list";
    e.hint =
        "Add the hostname using --allowed-hostnames flag or configure it in your policy engine.";
    return e;
  }
  if (text.find("context deadline exceeded") != std::string::npos) {
    e.category = "timeout";
    e.user_message = "Policy execution timeout exceeded";
    e.hint =
        "The policy took too long to execute. Consider optimizing network calls, reducing data "
        "processing, or increasing the timeout with WithExecutionTimeout().";
    return e;
  }
  if (text.find("out of memory") != std::string::npos) {
    e.category = "memory";
    e.user_message = "Policy exceeded memory limits";
    e.hint =
        "Review data structures and avoid loading large files entirely into memory. Consider "
        "streaming or processing data in chunks.";
    return e;
  }
  std::string run;
  if (RE2::PartialMatch(text, kPanic, &run)) {
    e.category = "panic";
    e.user_message = fmt::format("Runtime error in policy: {}", Trim(run));
    e.hint =
        "The policy encountered an unexpected error. Enable debug logging with --debug to see "
        "detailed stack traces.";
    return e;
  }
  e.category = "unknown";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = Trim(
        std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (line.empty() || line.starts_with("wasm stack trace:")) break;
    std::string marker = fmt::format(" {}", kTrapMarker);
    for (size_t m; (m = line.find(marker)) != std::string::npos;) line.erase(m, marker.size());
    line = Trim(line);
    if (!line.empty()) {
      e.user_message = line;
      e.hint = "Enable debug logging with --debug for more details.";
      return e;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  e.user_message = "Policy execution failed";
  e.hint = "Enable debug logging with --debug for detailed error information.";
  return e;
}

namespace {

// Marks an output that is not the output record at all.
struct OutputRecordError {};

base::Result<EvaluationResult> DecodeRecord(const std::string& name, std::string_view output);

}  // namespace

base::Result<EvaluationResult> DecodeOutput(const std::string& name, std::string_view output) {
  return DecodeRecord(name, output);
}

namespace {

base::Error RecordError(base::Error cause) {
  return base::Error::WithPayload(OutputRecordError{},
                                  "failed to parse policy output: " + cause.Message(), cause);
}

base::Result<EvaluationResult> DecodeRecord(const std::string& name, std::string_view output) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& ex) {
    return base::Fail(RecordError(base::Error::New(ex.what())));
  }
  if (!doc.is_object())
    return base::Fail(RecordError(
        base::Errorf("json: cannot unmarshal {} into a result record", TypeNameOf(doc))));
  EvaluationResult r;
  auto flag = [&](std::string_view key, bool& out) -> base::Status {
    if (const auto* v = Field(doc, key)) {
      if (!v->is_boolean()) return base::Fail(RecordError(TypeError(key, *v, "bool")));
      out = v->get<bool>();
    }
    return base::Ok();
  };
  TRY(flag("skipped", r.skipped));
  TRY(flag("ignore", r.ignore));
  if (const auto* v = Field(doc, "skip_reason")) {
    if (!v->is_string()) return base::Fail(RecordError(TypeError("skip_reason", *v, "string")));
    r.skip_reason = v->get<std::string>();
  }
  const nlohmann::json empty = nlohmann::json::array();
  auto list = [&](std::string_view key) -> base::Result<const nlohmann::json*> {
    const auto* v = Field(doc, key);
    if (!v) return &empty;
    if (!v->is_array()) return base::Fail(RecordError(TypeError(key, *v, "[]json.RawMessage")));
    return v;
  };
  const nlohmann::json* findings = TRY(list("findings"));
  const nlohmann::json* violations = TRY(list("violations"));
  if (!findings->empty()) {
    for (const auto& f : *findings) {
      if (!f.is_object()) {
        auto inner = base::Wrap("finding must be a JSON object",
                                TypeError("finding", f, "map[string]interface {}"));
        return base::Fail(base::Wrap(fmt::format("finding in policy {}", Quote(name)), inner));
      }
      auto sv = NewStructuredViolation(name, f);
      if (!sv)
        return base::Fail(base::Wrap(fmt::format("finding in policy {}", Quote(name)), sv.error()));
      r.violations.push_back(std::move(*sv));
    }
    return r;
  }
  for (const auto& v : *violations) {
    if (v.is_string()) {
      r.violations.push_back({name, v.get<std::string>(), std::nullopt});
      continue;
    }
    base::Error err = base::Error::New("");
    if (v.is_object()) {
      auto sv = NewStructuredViolation(name, v);
      if (sv) {
        r.violations.push_back(std::move(*sv));
        continue;
      }
      err = sv.error();
    } else {
      err = base::Errorf("violation must be a string or object, got {}", TypeNameOf(v));
    }
    return base::Fail(base::Wrap(fmt::format("violation in policy {}", Quote(name)), err));
  }
  return r;
}

}  // namespace

Engine::Engine(Options o)
    : timeout_(o.execution_timeout <= std::chrono::nanoseconds::zero()
                   ? std::chrono::nanoseconds(kDefaultExecutionTimeout)
                   : o.execution_timeout),
      logger_(o.logger ? *o.logger : base::Logger()),
      common_(o.common) {
  SetGlobalLogLevelOnce(logger_.level());
}

std::unique_ptr<Engine> NewEngine(std::span<const Option> options) {
  return std::make_unique<Engine>(ApplyOptions(options));
}

base::Result<EvaluationResult> Engine::Verify(const Context& ctx, const Policy& policy,
                                              const Input& document,
                                              const std::optional<nlohmann::json>& args) {
  const std::string_view input = TRY(document.Text());
  const std::string& name = policy.name;
  size_t args_count = args && args->is_object() ? args->size() : 0;
  logger_.Debug("Starting WASM policy execution", {{"policy", name},
                                                   {"wasm_size", policy.source.size()},
                                                   {"input_size", input.size()},
                                                   {"args_count", args_count}});
  Manifest m;
  m.module = policy.source;
  if (args_count > 0) {
    m.config["args"] = args->dump();
    logger_.Debug("Passing arguments to WASM policy through the plug-in configuration",
                  {{"policy", name}, {"args_count", args_count}});
  }
  m.allowed_hosts = common_->allowed_hostnames;
  m.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  if (!m.allowed_hosts.empty()) {
    logger_.Debug("Configured allowed hosts for HTTP requests",
                  {{"policy", name},
                   {"allowed_hosts", m.allowed_hosts.size()},
                   {"hostnames", fmt::format("{}", fmt::join(m.allowed_hosts, ","))}});
  }
  PluginOptions po;
  po.wasi = true;
  po.functions = CreateDiscoverHostFunctions(common_->control_plane_connection);
  po.logger = logger_;
  po.policy = name;
  po.public_targets_only = common_->public_targets_only;
  po.memory_limit = MemoryLimitFor(input.size());
  auto plugin = Plugin::Create(ctx, m, std::move(po));
  if (!plugin) {
    logger_.Error("Failed to create WASM plugin", {{"error", plugin.error()}, {"policy", name}});
    return base::Fail(base::Wrap("failed to create WASM plugin", plugin.error()));
  }
  if (!(*plugin)->FunctionExists("Execute")) {
    logger_.Error("WASM module missing required function export",
                  {{"policy", name}, {"function", "Execute"}});
    return base::Failf("wasm module validation failed: missing required '{}' function export",
                       "Execute");
  }
  logger_.Debug("WASM plugin created successfully", {{"policy", name}});
  Context call_ctx = ctx.WithTimeout(timeout_);
  logger_.Debug(
      "Executing WASM policy with raw material input",
      {{"policy", name},
       {"timeout",
        fmt::format("{}ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count())}});
  auto out = (*plugin)->Call(call_ctx, "Execute", input);
  if (!out) {
    PolicyError pe = ClassifyError(out.error().Message());
    logger_.Debug("WASM policy execution failed", {{"error", out.error()},
                                                   {"policy", name},
                                                   {"exit_code", (*plugin)->last_rc()},
                                                   {"error_category", pe.category}});
    if (logger_.Enabled(base::Level::kDebug)) {
      logger_.Debug("Original WASM error (for debugging)",
                    {{"policy", name}, {"original_error", out.error().Message()}});
    }
    auto text = pe.Text();
    auto err = base::Error::WithPayload(std::move(pe), std::move(text), out.error());
    return base::Fail(base::Wrap("policy execution failed", err));
  }
  logger_.Debug("WASM policy execution completed",
                {{"policy", name}, {"output_size", out->output.size()}});
  auto res = DecodeOutput(name, out->output);
  if (!res) {
    if (res.error().As<OutputRecordError>()) {
      std::string shown =
          out->output.size() > kLoggedOutputLimit
              ? fmt::format("{}… ({} bytes)", out->output.substr(0, kLoggedOutputLimit),
                            out->output.size())
              : out->output;
      logger_.Error("Failed to parse WASM policy output",
                    {{"error", res.error()}, {"policy", name}, {"output", shown}});
    }
    return base::Fail(res.error());
  }
  logger_.Debug(
      "WASM policy evaluation complete",
      {{"policy", name}, {"violations", res->violations.size()}, {"skipped", res->skipped}});
  if (common_->include_raw_data) res->raw_data = RawData{std::string(input), out->output};
  return res;
}

}  // namespace qb::policies::engine::wasm
