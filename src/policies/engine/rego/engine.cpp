#include "policies/engine/rego/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/gotext.h"
#include "policies/engine/builtins/registry.h"
#include "policies/engine/builtins/vulnerability.h"
#include "policies/engine/rego/boilerplate.h"
#include "policies/engine/rego/compiled_cache.h"
#include "policies/engine/rego/http_send.h"
#include "rego/builtins.h"
#include "rego/json.h"

namespace qb::policies::engine::rego {

namespace {

using ::rego::Kind;
using ::rego::Value;

Value Key(const char* k) { return Value::Str(k); }

// "%T" of a policy's value as the messages print it.
std::string GoTypeName(const Value& v) {
  if (!v.IsDefined()) return "<nil>";
  switch (v.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "json.Number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
    case Kind::kSet:
      return "[]interface {}";
    case Kind::kObject:
      return "map[string]interface {}";
  }
  return "interface {}";
}

// Sets reach the result reader as lists, as partial set rules produce them.
bool IsList(const Value& v) { return v.Is(Kind::kArray) || v.Is(Kind::kSet); }

// Sets one key of an object, keeping the other members.
Value WithField(const Value& obj, Value key, Value val) {
  std::vector<::rego::Field> fields = ::rego::CopyOf(obj.Fields());
  auto it =
      std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
  if (it != fields.end())
    it->second = std::move(val);
  else
    fields.emplace_back(std::move(key), std::move(val));
  return Value::Object(std::move(fields));
}

Value TextMapValue(const TextMap& m) {
  std::vector<::rego::Field> f;
  for (const auto& [k, v] : m) f.emplace_back(Value::Str(k), Value::Str(v));
  return Value::Object(std::move(f));
}

Value AddMetadata(const Value& doc, const CommonEngineOptions& c) {
  if (!doc.Is(Kind::kObject) || (c.project_name.empty() && c.project_version_name.empty()))
    return doc;
  Value meta = doc.Get(Key("quillbeam_metadata"));
  if (!meta.Is(Kind::kObject)) meta = Value::Object({});
  if (!c.project_name.empty())
    meta = WithField(meta, Key("project_name"), Value::Str(c.project_name));
  if (!c.project_version_name.empty())
    meta = WithField(meta, Key("project_version_name"), Value::Str(c.project_version_name));
  return WithField(doc, Key("quillbeam_metadata"), meta);
}

base::Result<EvaluationResult> ReadResult(const std::vector<::rego::QueryResult>& rows,
                                          const std::string& name) {
  EvaluationResult out;
  for (const auto& row : rows) {
    for (const auto& expr : row.expressions) {
      const Value& v = expr.value;
      if (!v.Is(Kind::kObject)) return base::Fail(MakeResultFormatError("result"));
      Value skipped = v.Get(Key("skipped")), reason = v.Get(Key("skip_reason")),
            ignore = v.Get(Key("ignore"));
      out.skipped = skipped.Is(Kind::kBool) && skipped.AsBool();
      out.skip_reason = reason.Is(Kind::kString) ? reason.AsString() : std::string();
      out.ignore = ignore.Is(Kind::kBool) && ignore.AsBool();
      Value findings = v.Get(Key("findings"));
      if (IsList(findings) && findings.Size() > 0) {
        for (const Value& f : findings.Items()) {
          if (!f.Is(Kind::kObject))
            return base::Failf("finding must be an object, got {}", GoTypeName(f));
          auto sv = NewStructuredViolation(name, ::rego::ToJson(f));
          if (!sv)
            return base::Fail(
                base::Wrapf(sv.error(), "structured finding in policy {}: {}", base::Quote(name)));
          out.violations.push_back(std::move(*sv));
        }
        continue;
      }
      Value violations = v.Get(Key("violations"));
      if (!IsList(violations)) continue;
      for (const Value& item : violations.Items()) {
        if (item.Is(Kind::kString)) {
          out.violations.push_back(PolicyViolation{name, item.AsString(), std::nullopt});
        } else if (item.Is(Kind::kObject)) {
          auto sv = NewStructuredViolation(name, ::rego::ToJson(item));
          if (!sv)
            return base::Fail(base::Wrapf(sv.error(), "structured violation in policy {}: {}",
                                          base::Quote(name)));
          out.violations.push_back(std::move(*sv));
        } else {
          return base::Failf("violation must be a string or object, got {}", GoTypeName(item));
        }
      }
    }
  }
  return out;
}

// The built-in list of each mode, computed again whenever the table changes.
std::optional<std::vector<std::string>> BuiltinList(int32_t mode) {
  if (mode == kPermissive) return std::nullopt;
  if (mode != kRestrictive) return std::vector<std::string>{};
  static std::mutex mu;
  static uint64_t generation = ~uint64_t{0};
  static std::vector<std::string> list;
  std::lock_guard<std::mutex> lock(mu);
  if (generation != builtins::Generation()) {
    generation = builtins::Generation();
    list.clear();
    for (const auto& d : ::rego::BuiltinRegistry::Global().Declarations()) {
      if (std::find(d.categories.begin(), d.categories.end(), kNonRestrictiveCategory) !=
          d.categories.end())
        continue;
      if (std::find(std::begin(kRestrictedBuiltins), std::end(kRestrictedBuiltins), d.name) !=
          std::end(kRestrictedBuiltins))
        continue;
      list.push_back(d.name);
    }
  }
  return list;
}

// The error with its rows as the author wrote them: without the rows the
// loader added, and with the row of the policy document that holds the text.
base::Error InSourceRows(const base::Error& err, const Policy& policy) {
  const ::rego::ErrorList* list = err.Payload<::rego::ErrorList>();
  if (!list || (!policy.inserted && !policy.document_row)) return err;
  std::vector<::rego::RegoError> errors = list->errors;
  for (auto& e : errors) {
    if (!e.loc.Known() || e.loc.FileName() != policy.name) continue;
    if (e.loc.row > policy.inserted_after + policy.inserted)
      e.loc.row -= policy.inserted;
    else if (e.loc.row > policy.inserted_after)
      continue;  // in the added default rules: no row of the author's
    if (policy.document_row) e.document_row = policy.document_row + e.loc.row - 1;
  }
  return ::rego::MakeErrors(std::move(errors));
}

}  // namespace

void EnsureProcessBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    InstallHttpSend();
    if (auto st = builtins::RegisterVulnerabilityBuiltin(); !st) {
      std::fprintf(stderr, "failed to register vulnerability builtin: %s\n", st.error().what());
      std::abort();
    }
  });
}

void ClearCompiledPolicies() { CompiledPolicies().Clear(); }
size_t CompiledPolicyCount() { return CompiledPolicies().Size(); }

Engine::Engine(Options o)
    : mode_(o.operating_mode), timeout_(o.execution_timeout), common_(std::move(o.common)) {
  if (timeout_ < std::chrono::nanoseconds(1)) timeout_ = kDefaultExecutionTimeout;
}

std::unique_ptr<Engine> NewEngine(std::span<const Option> options) {
  EnsureProcessBuiltins();
  return std::make_unique<Engine>(ApplyOptions(options));
}

Capabilities Engine::GetCapabilities() const {
  Capabilities c;
  c.builtins = BuiltinList(mode_);
  if (mode_ == kRestrictive) c.allow_net = common_->allowed_hostnames;
  // The list depends only on the mode and the table, so both name it.
  c.key = fmt::format("{}/{}", mode_ == kRestrictive || mode_ == kPermissive ? mode_ : -1,
                      builtins::Generation());
  return c;
}

// The parse of every query, with its error in the form the user sees.
static base::Result<std::shared_ptr<const ParsedPolicy>> ParseForEval(const Policy& policy) {
  auto parsed = CompiledPolicies().Parsed(policy.name, policy.source);
  if (!parsed)
    return base::Fail(base::Wrapf(SanitizeParseError(InSourceRows(parsed.error(), policy)),
                                  "failed to parse rego policy: {}"));
  return *parsed;
}

static ::rego::EvalOptions EvalOptionsFor(const Engine& e, const Capabilities& caps,
                                          const Context& ctx, bool with_print) {
  ::rego::EvalOptions o;
  o.deadline = ctx.Deadline();
  o.cancel = ctx.CancelFlag();
  o.memory_limit = kBaseMemoryLimit;  // Verify adds what its input allows
  o.memory_pool = &SharedEvaluationMemory();
  o.strict_builtin_errors = e.operating_mode() == kRestrictive;
  if (with_print && e.common().enable_print) {
    o.print_hook = [](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    };
  }
  builtins::EvalContext host;
  host.context = ctx;
  host.permissive = e.operating_mode() == kPermissive;
  host.public_targets_only = e.common().public_targets_only;
  host.allowed_hosts = caps.allow_net;
  o.host = std::move(host);
  return o;
}

static base::Result<bool> FirstFlag(const std::vector<::rego::QueryResult>& rows, bool dflt) {
  for (const auto& row : rows)
    for (const auto& expr : row.expressions)
      if (expr.value.Is(Kind::kBool)) return expr.value.AsBool();
  return dflt;
}

base::Result<EvaluationResult> Engine::Verify(const Context& caller, const Policy& policy,
                                              const Input& input,
                                              const std::optional<nlohmann::json>& args) {
  Context ctx = caller.WithTimeout(timeout_);
  auto parsed = TRY(ParseForEval(policy));

  Value doc;
  if (const Value* v = input.Parsed()) {
    doc = *v;
  } else {
    auto decoded = ::rego::ParseJson(TRY(input.Text()), /*allow_trailing=*/true);
    if (!decoded) return base::Fail(base::Wrapf(decoded.error(), "failed to parse input: {}"));
    doc = std::move(*decoded);
  }
  if (doc.Is(Kind::kArray)) doc = Value::Object({{Key("elements"), doc}});
  doc = AddMetadata(doc, *common_);
  if (args) {
    if (!doc.Is(Kind::kObject)) return base::Fail("unexpected input arguments");
    doc = WithField(doc, Key("args"), ::rego::FromJson(*args));
  }

  Capabilities caps = GetCapabilities();
  auto compiled = parsed->Compiled(caps);
  if (!compiled)
    return base::Fail(
        base::Wrapf(InSourceRows(compiled.error(), policy), "failed to evaluate policy: {}"));
  ::rego::EvalOptions opts = EvalOptionsFor(*this, caps, ctx, /*with_print=*/true);
  opts.input = doc;
  opts.memory_limit = MemoryLimitFor(input.SizeHint());
  opts.memory_pool = &SharedEvaluationMemory();

  std::optional<RawData> raw;
  if (common_->include_raw_data) {
    auto rows = (*compiled)->package_query.Eval(opts);
    if (!rows)
      return base::Fail(
          base::Wrapf(InSourceRows(rows.error(), policy), "failed to evaluate policy: {}"));
    RawData rd;
    rd.input = doc.ToJson();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& row : *rows) {
      out = nlohmann::ordered_json::object();
      for (const auto& expr : row.expressions) out[expr.text] = ::rego::ToJson(expr.value);
    }
    try {
      rd.output = out.dump();
    } catch (const std::exception& e) {
      return base::Failf("failed to marshal output for raw data: {}", e.what());
    }
    raw = std::move(rd);
  }

  auto rows = (*compiled)->result_query.Eval(opts);
  if (!rows)
    return base::Fail(
        base::Wrapf(InSourceRows(rows.error(), policy), "failed to evaluate policy: {}"));
  if (rows->empty()) return base::Failf("failed to evaluate policy: '{}' rule not found", "result");
  EvaluationResult res = TRY(ReadResult(*rows, policy.name));
  res.raw_data = std::move(raw);
  return res;
}

base::Result<bool> Engine::MatchesParameters(const Context& caller, const Policy& policy,
                                             const TextMap& args, const TextMap& expected_args) {
  Context ctx = caller.WithTimeout(timeout_);
  auto parsed = TRY(ParseForEval(policy));
  Value doc = Value::Object(
      {{Key("args"), TextMapValue(args)}, {Key("expected_args"), TextMapValue(expected_args)}});
  doc = AddMetadata(doc, *common_);
  Capabilities caps = GetCapabilities();
  auto compiled = parsed->Compiled(caps);
  if (!compiled)
    return base::Fail(
        base::Wrapf(InSourceRows(compiled.error(), policy), "failed to evaluate policy: {}"));
  ::rego::EvalOptions opts = EvalOptionsFor(*this, caps, ctx, /*with_print=*/false);
  opts.input = doc;
  auto rows = (*compiled)->matches_parameters_query.Eval(opts);
  if (!rows)
    return base::Fail(
        base::Wrapf(InSourceRows(rows.error(), policy), "failed to evaluate policy: {}"));
  return FirstFlag(*rows, false);
}

base::Result<bool> Engine::MatchesEvaluation(const Context& caller, const Policy& policy,
                                             const std::vector<std::string>& violations,
                                             const std::vector<nlohmann::json>& findings,
                                             const TextMap& expected_args) {
  Context ctx = caller.WithTimeout(timeout_);
  auto parsed = TRY(ParseForEval(policy));
  std::vector<Value> vs, fs;
  for (const auto& v : violations) vs.push_back(Value::Str(v));
  for (const auto& f : findings) fs.push_back(::rego::FromJson(f));
  Value doc = Value::Object({{Key("expected_args"), TextMapValue(expected_args)},
                             {Key("violations"), Value::Array(std::move(vs))},
                             {Key("findings"), Value::Array(std::move(fs))}});
  doc = AddMetadata(doc, *common_);
  Capabilities caps = GetCapabilities();
  auto compiled = parsed->Compiled(caps);
  if (!compiled)
    return base::Fail(
        base::Wrapf(InSourceRows(compiled.error(), policy), "failed to evaluate policy: {}"));
  ::rego::EvalOptions opts = EvalOptionsFor(*this, caps, ctx, /*with_print=*/false);
  opts.input = doc;
  auto rows = (*compiled)->matches_evaluation_query.Eval(opts);
  if (!rows)
    return base::Fail(
        base::Wrapf(InSourceRows(rows.error(), policy), "failed to evaluate policy: {}"));
  return FirstFlag(*rows, true);
}

}  // namespace qb::policies::engine::rego
