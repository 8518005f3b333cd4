// Evaluation of a 200-line policy over a 5 MB CycloneDX-like SBOM: the
// Rego engine's Verify (fresh engine per material, compiled policy reused)
// against bare lib/rego (policy compiled once, input parsed and the result
// query evaluated). Run: build/bench/policies/policies_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "policies/engine/rego/boilerplate.h"
#include "policies/engine/rego/engine.h"
#include "rego/json.h"
#include "rego/policy.h"

namespace {

namespace eng = qb::policies::engine;

const std::string& Sbom() {
  static const std::string kSbom = [] {
    std::string s =
        R"({"bomFormat": "CycloneDX", "specVersion": "1.5", "metadata": {"component": {"name": "app"}}, "components": [)";
    for (int i = 0; s.size() < 5u << 20; ++i) {
      if (i) s += ",";
      s += fmt::format(
          R"({{"type": "library", "name": "lib-{0}", "version": "1.{1}.{2}", "purl": "pkg:npm/lib-{0}@1.{1}.{2}",)"
          R"( "licenses": [{{"license": {{"id": "{3}"}}}}], "hashes": [{{"alg": "SHA-256", "content": "{4:064x}"}}],)"
          R"( "properties": [{{"name": "scope", "value": "{5}"}}]}})",
          i, i % 17, i % 5, i % 9 == 0 ? "GPL-3.0" : "MIT", i * 2654435761u,
          i % 3 ? "required" : "optional");
    }
    s += "]}";
    return s;
  }();
  return kSbom;
}

// 200 lines: rules that each walk the components list.
const std::string& PolicySource() {
  static const std::string kSource = [] {
    std::string s = "package quillbeam.bench\n\nimport rego.v1\n\n";
    s += "valid_input if input.bomFormat == \"CycloneDX\"\n\n";
    int lines = 6;
    for (int r = 0; lines < 196; ++r) {
      s += fmt::format(
          "violations contains msg if {{\n"
          "  some c in input.components\n"
          "  c.name == \"lib-{0}\"\n"
          "  some l in c.licenses\n"
          "  l.license.id == \"GPL-3.0\"\n"
          "  msg := sprintf(\"rule {0}: %s uses %s\", [c.name, l.license.id])\n"
          "}}\n\n",
          r * 9);
      lines += 8;
    }
    return s;
  }();
  return kSource;
}

const std::string& Injected() {
  static const std::string kInjected =
      *qb::policies::engine::rego::InjectBoilerplate(PolicySource(), "bench");
  return kInjected;
}

void BM_BareRego(benchmark::State& state) {
  Sbom();  // built once, outside the timings
  auto mod = rego::ParseModule("bench", Injected(), {.version = rego::RegoVersion::kV0});
  auto pol = rego::Policy::Compile({*mod});
  auto q = (*pol)->Prepare("data.quillbeam.bench.result\n");
  size_t violations = 0;
  for (auto _ : state) {
    rego::EvalOptions o;
    o.input = *rego::ParseJson(Sbom(), true);
    o.strict_builtin_errors = true;
    auto rows = q->Eval(o);
    violations = rows->at(0).expressions[0].value.Get(rego::Value::Str("violations")).Size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["violations"] = static_cast<double>(violations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sbom().size()));
}
BENCHMARK(BM_BareRego)->Unit(benchmark::kMillisecond);

void BM_EngineVerify(benchmark::State& state) {
  Sbom();
  eng::Policy p{Injected(), "bench"};
  size_t violations = 0;
  for (auto _ : state) {
    auto e = eng::rego::NewEngine({});
    auto res = e->Verify(eng::Context::Background(), p, Sbom(), std::nullopt);
    if (!res) {
      state.SkipWithError(res.error().what());
      break;
    }
    violations = res->violations.size();
  }
  state.counters["violations"] = static_cast<double>(violations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sbom().size()));
}
BENCHMARK(BM_EngineVerify)->Unit(benchmark::kMillisecond);

// The first evaluation of a source: parse and compile included.
void BM_EngineVerifyCold(benchmark::State& state) {
  eng::Policy p{Injected(), "bench"};
  for (auto _ : state) {
    eng::rego::ClearCompiledPolicies();
    auto e = eng::rego::NewEngine({});
    benchmark::DoNotOptimize(e->Verify(eng::Context::Background(), p, Sbom(), std::nullopt));
  }
}
BENCHMARK(BM_EngineVerifyCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
