#include "policies/verifier/verifier.h"

#include <google/protobuf/util/json_util.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "api/validate.h"
#include "base/tasks.h"
#include "policies/engine/rego/engine.h"
#include "policies/engine/wasm/engine.h"
#include "policies/findings/findings.h"
#include "rego/policy.h"
#include "sigstore/encoding.h"

namespace qb::policies {

namespace wc = workflowcontract::v1;

base::Error MakePolicyError(const base::Error& cause) {
  if (cause.Payload<PolicyError>()) return cause;
  return base::Error::Tag(PolicyError{}, cause);
}

void SetReference(PolicyEvaluation::Reference* ref, const std::string& name,
                  const PolicyDescriptor& d) {
  ref->set_name(name);
  ref->set_digest(d.digest);
  ref->set_uri(d.uri);
  ref->set_org_name(d.org_name);
}

std::vector<PolicyEvaluation> TakeEvaluations(std::vector<std::optional<PolicyEvaluation>>& slots) {
  std::vector<PolicyEvaluation> out;
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

PolicyVerifierOption WithAllowedHostnames(std::vector<std::string> hosts) {
  return [h = std::move(hosts)](PolicyVerifierOptions& o) { o.allowed_hostnames = h; };
}
PolicyVerifierOption WithDefaultGate(bool on) {
  return [on](PolicyVerifierOptions& o) { o.default_gate = on; };
}
PolicyVerifierOption WithIncludeRawData(bool on) {
  return [on](PolicyVerifierOptions& o) { o.include_raw_data = on; };
}
PolicyVerifierOption WithEnablePrint(bool on) {
  return [on](PolicyVerifierOptions& o) { o.enable_print = on; };
}
PolicyVerifierOption WithGRPCConn(engine::ControlPlaneConnection conn) {
  return [conn](PolicyVerifierOptions& o) { o.grpc_conn = conn; };
}
PolicyVerifierOption WithEvalPhase(EvalPhase phase) {
  return [phase](PolicyVerifierOptions& o) { o.eval_phase = phase; };
}
PolicyVerifierOption WithProjectContext(std::string name, std::string version) {
  return [name, version](PolicyVerifierOptions& o) {
    o.project_name = name;
    o.project_version_name = version;
  };
}
PolicyVerifierOption WithRuntimeInputs(std::shared_ptr<const RuntimeInputs> inputs) {
  return [inputs](PolicyVerifierOptions& o) { o.runtime_inputs = inputs; };
}

int DefaultConcurrency() {
  // The processors the process may use (its affinity and its control
  // group's quota), not the machine's: each evaluation keeps one busy, and
  // more at once would only hold more memory.
  static const int n = base::UsableProcessors();
  return n;
}

PolicyVerifier::PolicyVerifier(const wc::Policies* policies, AttestationClient client,
                               base::Logger logger,
                               const std::vector<PolicyVerifierOption>& options)
    : policies_(policies), client_(std::move(client)), logger_(std::move(logger)) {
  for (const auto& o : options) o(opts_);
  if (opts_.max_concurrency < 1) opts_.max_concurrency = DefaultConcurrency();
  if (!opts_.policy_cache) opts_.policy_cache = NewPolicyCache();
  if (opts_.execution_timeout < std::chrono::nanoseconds(1)) {
    opts_.execution_timeout = std::chrono::seconds(60);
  }
  http_.limits = opts_.fetch_limits;
}

base::Status PolicyVerifier::RunTasks(
    const Context& parent, size_t n, int limit,
    const std::function<base::Status(const Context&, size_t)>& fn) {
  if (n == 0) return base::Ok();
  Context ctx = Context::WithCancel(parent);
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<base::Error> first;
  // Tasks stopped because the memory evaluations share ran short, within
  // their own limits: each runs again alone once the others are done, so
  // whether a policy passes never depends on what ran beside it.
  std::vector<size_t> short_of_memory;
  auto fail = [&](const base::Error& err) {
    std::lock_guard l(mu);
    if (!first) first = err;
    ctx.Cancel();
  };
  auto worker = [&] {
    for (size_t i = next++; i < n; i = next++) {
      auto st = fn(ctx, i);
      if (st) continue;
      if (st.error().As<rego::MemoryShortage>()) {
        std::lock_guard l(mu);
        short_of_memory.push_back(i);
        continue;
      }
      fail(st.error());
    }
  };
  size_t threads = std::min<size_t>(n, static_cast<size_t>(std::max(limit, 1)));
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::sort(short_of_memory.begin(), short_of_memory.end());
  for (size_t i : short_of_memory) {
    if (first) break;
    if (auto st = fn(ctx, i); !st) fail(st.error());
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

base::Result<std::unique_ptr<Loader>> PolicyVerifier::GetLoader(const wc::PolicyAttachment& att) {
  if (att.has_embedded()) return std::make_unique<EmbeddedLoader>();
  if (att.ref().empty())
    return base::Fail("policy must be referenced or embedded in the attachment");
  auto [scheme, rest] = RefParts(att.ref());
  if (scheme == "file") return std::make_unique<FileLoader>();
  if (scheme == "http" || scheme == "https") {
    if (scheme == "http" && ExtractDigest(att.ref()).second.empty()) {
      logger_.Warn(
          "policy fetched over plain http without a pinned digest; its content is not "
          "protected in transit",
          {{"policy", att.ref()}});
    }
    return std::make_unique<HTTPSLoader>(&http_);
  }
  if (scheme == "quillbeam" || scheme.empty()) {
    return std::make_unique<QuillbeamLoader>(client_, opts_.policy_cache);
  }
  return base::Failf("policy scheme not supported: {}", scheme);
}

base::Result<LoadedPolicy> PolicyVerifier::LoadPolicySpec(const Context& ctx,
                                                          const wc::PolicyAttachment& att) {
  auto loader = GetLoader(att);
  if (!loader) return base::Fail(base::Wrap("failed to get a loader for policy", loader.error()));
  logger_.Debug(
      fmt::format("loading policy spec \"{}\" using {}", att.ref(), (*loader)->TypeName()));
  auto loaded = (*loader)->Load(ctx, att);
  if (!loaded) return base::Fail(base::Wrap("failed to load policy spec", loaded.error()));
  if (!loaded->policy) return base::Fail("policy must be referenced or embedded in the attachment");
  if (auto st = api::Validate(*loaded->policy); !st) {
    return base::Fail(base::Wrap("validating policy spec", st.error()));
  }
  return loaded;
}

std::vector<MaterialKind> GetPolicyTypes(const wc::Policy& policy) {
  const auto& spec = policy.spec();
  if (spec.type() != 0) return {spec.type()};
  std::vector<MaterialKind> out;
  for (const auto& e : spec.policies()) {
    if (e.kind() != 0) out.push_back(e.kind());
  }
  return out;
}

bool CarriesPolicyInput(const api::CraftedMaterial& material) {
  return material.annotations().contains(std::string(kAnnotationPolicyInput));
}

base::Result<std::vector<const wc::PolicyAttachment*>> PolicyVerifier::RequiredPoliciesForMaterial(
    const Context& ctx, const api::CraftedMaterial& material) {
  std::vector<const wc::PolicyAttachment*> out;
  if (!policies_ || CarriesPolicyInput(material)) return out;
  for (const auto& att : policies_->materials()) {
    auto loaded = LoadPolicySpec(ctx, att);
    if (!loaded) {
      return base::Fail(
          base::Wrapf(loaded.error(), "failed to load policy attachment \"{}\": {}", att.ref()));
    }
    auto kinds = GetPolicyTypes(*loaded->policy);
    if (!kinds.empty() &&
        std::find(kinds.begin(), kinds.end(), material.material_type()) == kinds.end()) {
      continue;
    }
    const auto& sel = att.selector().name();
    if (!sel.empty()) {
      bool prefix = att.selector().match_mode() == wc::PolicyAttachment::MaterialSelector::PREFIX;
      bool ok = prefix ? material.id().rfind(sel, 0) == 0 : material.id() == sel;
      if (!ok) continue;
    }
    if (kinds.empty() && sel.empty()) continue;
    out.push_back(&att);
  }
  return out;
}

base::Result<std::vector<PolicyEvaluation>> PolicyVerifier::EvaluateAll(
    const Context& ctx, const std::vector<const wc::PolicyAttachment*>& atts,
    const engine::Input& input, const EvalOptions& opts) {
  std::vector<std::optional<PolicyEvaluation>> slots(atts.size());
  auto st = RunTasks(ctx, atts.size(), opts_.max_concurrency,
                     [&](const Context& c, size_t i) -> base::Status {
                       auto r = EvaluatePolicyAttachment(c, *atts[i], input, opts);
                       if (!r) return base::Fail(MakePolicyError(r.error()));
                       slots[i] = std::move(*r);
                       return base::Ok();
                     });
  if (!st) return base::Fail(st.error());
  return TakeEvaluations(slots);
}

base::Result<std::vector<PolicyEvaluation>> PolicyVerifier::VerifyMaterial(
    const Context& ctx, const api::CraftedMaterial& material, const std::string& path,
    std::string_view sanitized, const rego::Value& document) {
  auto atts = RequiredPoliciesForMaterial(ctx, material);
  if (!atts) return base::Fail(MakePolicyError(atts.error()));
  if (atts->empty()) return std::vector<PolicyEvaluation>{};
  auto input = MaterialInput(material, path, sanitized, document);
  if (!input) return base::Fail(MakePolicyError(input.error()));
  ScopeTracker tracker;
  EvalOptions eo{.material_name = material.id(),
                 .kind = material.material_type(),
                 .runtime_inputs = opts_.runtime_inputs.get(),
                 .tracker = &tracker};
  auto out = TRY(EvaluateAll(ctx, *atts, *input, eo));
  for (const auto& scope : tracker.Unmatched(opts_.runtime_inputs.get())) {
    logger_.Warn(
        "policy input scoped to a policy that matched no attachment for this material — check "
        "the policy name",
        {{"scope", scope}, {"material", material.id()}});
  }
  return out;
}

base::Result<std::vector<PolicyEvaluation>> PolicyVerifier::VerifyStatement(
    const Context& ctx, const in_toto_attestation::v1::Statement& statement) {
  std::vector<const wc::PolicyAttachment*> atts;
  if (policies_) {
    for (const auto& a : policies_->attestation()) atts.push_back(&a);
  }
  std::string input;
  auto st = google::protobuf::util::MessageToJsonString(statement, &input);
  if (!st.ok()) return base::Fail(MakePolicyError(base::Error::New(std::string(st.message()))));
  return EvaluateAll(ctx, atts, input, {.kind = wc::CraftingSchema::Material::ATTESTATION});
}

std::vector<std::string> UndefinedQuillbeamBuiltins(const std::string& text) {
  static const RE2 kUndefined(R"re(rego_type_error: undefined function (quillbeam\.\w+))re");
  std::vector<std::string> out;
  re2::StringPiece in(text);
  std::string name;
  while (RE2::FindAndConsume(&in, kUndefined, &name)) out.push_back(name);
  return out;
}

base::Result<engine::EvaluationResult> PolicyVerifier::ExecuteScript(const Context& ctx,
                                                                     const engine::Policy& script,
                                                                     const engine::Input& input,
                                                                     const StringMap& args) {
  auto type = engine::PolicyTypeOf(script.source);
  logger_.Debug("executing policy", {{"policy", script.name}, {"type", type}});
  std::vector<engine::Option> eo;
  if (opts_.allowed_hostnames) {
    logger_.Debug("adding additional allowed hostnames",
                  {{"hostnames", fmt::format("{}", *opts_.allowed_hostnames)}});
    eo.push_back(engine::WithAllowedHostnames(*opts_.allowed_hostnames));
  }
  if (opts_.include_raw_data) eo.push_back(engine::WithIncludeRawData(true));
  if (opts_.enable_print) eo.push_back(engine::WithEnablePrint(true));
  eo.push_back(engine::WithLogger(logger_));
  if (opts_.grpc_conn) eo.push_back(engine::WithGRPCConn(opts_.grpc_conn));
  if (!opts_.project_name.empty() || !opts_.project_version_name.empty()) {
    eo.push_back(engine::WithProjectContext(opts_.project_name, opts_.project_version_name));
  }
  if (opts_.public_targets_only) eo.push_back(engine::WithPublicTargetsOnly());
  eo.push_back(engine::WithExecutionTimeout(opts_.execution_timeout));
  base::Result<engine::EvaluationResult> res;
  if (type == engine::kPolicyTypeWasm) {
    auto eng = engine::wasm::NewEngine(eo);
    res = eng->Verify(ctx, script, input, GetInputArguments(args));
  } else {
    auto eng = engine::rego::NewEngine(eo);
    res = eng->Verify(ctx, script, input, GetInputArguments(args));
  }
  if (res) return res;
  auto missing = UndefinedQuillbeamBuiltins(res.error().Message());
  if (!missing.empty()) {
    logger_.Warn(
        "policy requires builtin functions not available in this CLI version, skipping — please "
        "upgrade",
        {{"policy", script.name}, {"builtins", fmt::format("{}", fmt::join(missing, " "))}});
    engine::EvaluationResult skip;
    skip.skipped = true;
    skip.skip_reason = fmt::format(
        "policy requires builtin functions not available in this CLI version: {} — please "
        "upgrade to the latest version",
        fmt::join(missing, ", "));
    return skip;
  }
  return base::Fail(base::Wrap("failed to execute policy", res.error()));
}

namespace {

struct Converted {
  std::vector<PolicyEvaluation::Violation> violations;
  std::vector<std::string> warnings;
};

base::Result<Converted> EngineEvaluationsToAPIViolations(
    const std::vector<engine::EvaluationResult>& results, const std::string& finding_type) {
  Converted out;
  bool warned_untyped = false, warned_plain = false;
  for (const auto& r : results) {
    for (const auto& v : r.violations) {
      PolicyEvaluation::Violation pv;
      pv.set_subject(v.subject);
      pv.set_message(v.violation);
      if (v.raw_finding && v.raw_finding->is_object()) {
        auto it = v.raw_finding->find("suppress");
        if (it != v.raw_finding->end() && it->is_boolean()) pv.set_suppress(it->get<bool>());
      }
      if (finding_type.empty() && v.raw_finding) {
        if (!warned_untyped) {
          out.warnings.push_back(
              "policy returns structured violation objects but does not declare finding_type in "
              "metadata — finding data will be ignored");
          warned_untyped = true;
        }
      } else if (!finding_type.empty() && !v.raw_finding) {
        if (!warned_plain) {
          out.warnings.push_back(fmt::format(
              "policy declares finding_type \"{}\" but some violations are plain strings — "
              "structured finding data will not be available for those",
              finding_type));
          warned_plain = true;
        }
      } else if (!finding_type.empty() && v.raw_finding) {
        auto rec = findings::ValidateFinding(finding_type, *v.raw_finding);
        if (!rec) return base::Fail(base::Wrap("structured violation validation", rec.error()));
        if (auto st = findings::SetViolationFinding(&pv, finding_type, **rec); !st) {
          return base::Fail(base::Wrap("setting violation finding", st.error()));
        }
      }
      out.violations.push_back(std::move(pv));
    }
  }
  return out;
}

}  // namespace

base::Result<std::optional<PolicyEvaluation>> PolicyVerifier::EvaluatePolicyAttachment(
    const Context& ctx, const wc::PolicyAttachment& att, const engine::Input& input,
    const EvalOptions& opts) {
  auto loaded = TRY(LoadPolicySpec(ctx, att));
  const wc::Policy& policy = *loaded.policy;
  const std::string& name = policy.metadata().name();

  if (opts_.eval_phase != EvalPhase::kNone && policy.spec().policies_size() > 0) {
    std::vector<int> phases;
    for (const auto& e : policy.spec().policies()) {
      if (e.kind() == 0 || e.kind() == opts.kind) {
        for (int p : e.attestation_phases()) phases.push_back(p);
      }
    }
    int want = opts_.eval_phase == EvalPhase::kInit ? wc::INIT : wc::PUSH;
    if (!phases.empty() && std::find(phases.begin(), phases.end(), want) == phases.end()) {
      logger_.Debug("skipping policy not configured for current attestation phase",
                    {{"policy", name}});
      return std::optional<PolicyEvaluation>{};
    }
  }

  auto scripts = TRY(LoadPolicyScriptsFromSpec(policy, opts.kind, PolicyLocation(att.ref()), &http_,
                                               loaded.document));
  if (opts.material_name.empty()) {
    logger_.Debug(fmt::format("evaluating policy {} against attestation", name));
  } else {
    logger_.Debug(fmt::format("evaluating policy {} against {}", name, opts.material_name));
  }
  auto args = TRY(ArgumentsForEvaluation(
      name, att.has_embedded() ? "" : att.ref(), policy.spec().inputs(), att.with(), opts.bindings,
      opts.runtime_inputs, opts.tracker, logger_, opts_.execution_timeout));

  std::vector<engine::EvaluationResult> kept;
  std::vector<std::string> reasons, sources;
  std::vector<engine::RawData> raws;
  bool all_skipped = true;
  for (const auto& s : scripts) {
    auto r = TRY(ExecuteScript(ctx, s, input, args.args));
    if (r.raw_data) raws.push_back(*r.raw_data);
    if (r.ignore) continue;
    if (!r.skip_reason.empty()) reasons.push_back(r.skip_reason);
    sources.push_back(sigstore::Base64Encode(s.source));
    all_skipped = all_skipped && r.skipped;
    kept.push_back(std::move(r));
  }
  if (kept.empty()) {
    logger_.Debug(fmt::format("policy {} explicitly ignored by definition", name));
    return std::optional<PolicyEvaluation>{};
  }
  std::string finding_type =
      policy.metadata().has_finding_type() ? policy.metadata().finding_type() : "";
  auto conv = EngineEvaluationsToAPIViolations(kept, finding_type);
  if (!conv) return base::Fail(base::Wrapf(conv.error(), "policy \"{}\": {}", name));
  for (const auto& w : conv->warnings) logger_.Warn(w, {{"policy", name}});

  const PolicyDescriptor* d = loaded.descriptor ? &*loaded.descriptor : nullptr;
  PolicyEvaluation ev;
  ev.set_name(name);
  ev.set_material_name(opts.material_name);
  ev.set_type(opts.kind);
  ev.set_description(policy.metadata().description());
  ev.mutable_annotations()->insert(policy.metadata().annotations().begin(),
                                   policy.metadata().annotations().end());
  for (const auto& [k, v] : args.args) (*ev.mutable_with())[k] = v;
  for (const auto& o : args.overrides) ev.add_runtime_input_overrides(o);
  for (auto& v : conv->violations) *ev.add_violations() = std::move(v);
  ev.set_skipped(all_skipped);
  if (all_skipped) {
    for (const auto& r : reasons) ev.add_skip_reasons(r);
  }
  std::string scheme = d ? RefParts(d->uri).first : "";
  if (!scheme.empty() && scheme != "quillbeam") {
    for (const auto& s : sources) ev.add_sources(s);
  }
  ev.set_reference_name(GetURI(d));
  ev.set_reference_digest(GetDigest(d));
  // A policy embedded in the contract has no descriptor. A reference of
  // empty strings would make the crafting state invalid (its digest and URI
  // must not be empty) and fail every push, so it stays absent, which every
  // reader of the state accepts.
  if (d) SetReference(ev.mutable_policy_reference(), name, *d);
  for (const auto& r : att.requirements()) ev.add_requirements(r);
  for (const auto& r : raws) {
    auto* rr = ev.add_raw_results();
    rr->set_input(r.input);
    rr->set_output(r.output);
  }
  ev.set_gate(opts_.default_gate || (att.has_gate() && att.gate()));
  return std::optional<PolicyEvaluation>(std::move(ev));
}

void LogPolicyEvaluations(const std::vector<PolicyEvaluation>& evals, const base::Logger& logger) {
  for (const auto& e : evals) {
    std::string target = e.material_name().empty() ? "statement" : e.material_name();
    if (e.skipped()) {
      logger.Debug(fmt::format("policy evaluation skipped ({}) for {}. Reasons: [{}]", e.name(),
                               target, fmt::join(e.skip_reasons(), " ")));
    }
    if (e.violations_size() > 0) {
      logger.Debug(fmt::format("found policy violations ({}) for {}", e.name(), target));
      for (const auto& v : e.violations()) logger.Debug(fmt::format(" - {}", v.message()));
    }
  }
}

}  // namespace qb::policies
