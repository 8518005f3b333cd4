// Rego engine benchmarks: parse+compile of a 300-line policy, and a policy
// iterating every component of a ~5 MB SBOM-like input, measured against
// nlohmann::json parsing the same text (the "EvalVsJsonParse" ratio counter).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "rego/json.h"
#include "rego/policy.h"

namespace {

std::string BigPolicy() {
  std::string s = "package bench\n\nimport rego.v1\n\n";
  for (int i = 0; i < 60; ++i) {
    s += "rule_" + std::to_string(i) + " contains msg if {\n";
    s += "  some c in input.components\n";
    s += "  c.version == \"" + std::to_string(i) + ".0\"\n";
    s += "  msg := sprintf(\"component %s at %d\", [c.name, " + std::to_string(i) + "])\n";
    s += "}\n";
  }
  return s;  // 60 rules of 5 lines: 300 lines
}

std::string SbomText() {
  std::string s = R"({"bomFormat":"CycloneDX","specVersion":"1.5","components":[)";
  for (int i = 0; s.size() < 5 * 1024 * 1024; ++i) {
    if (i) s += ",";
    s += R"({"type":"library","bom-ref":"pkg:npm/p)" + std::to_string(i) + R"(@1.0.)" + std::to_string(i % 10) +
         R"(","name":"p)" + std::to_string(i) + R"(","version":"1.0.)" + std::to_string(i % 10) +
         R"(","purl":"pkg:npm/p)" + std::to_string(i) +
         R"(","licenses":[{"license":{"id":"MIT"}}],"hashes":[{"alg":"SHA-256","content":"0123456789abcdef0123456789abcdef"}]})";
  }
  return s + "]}";
}

const char* kSbomPolicy = R"(package sbom
import rego.v1

violations contains msg if {
  some c in input.components
  not c.licenses
  msg := sprintf("%s has no license", [c.name])
}

violations contains msg if {
  some c in input.components
  c.version == "1.0.9"
  startswith(c.purl, "pkg:npm/")
  msg := c.name
}

count_components := count(input.components)
)";

void BM_ParseCompile300Lines(benchmark::State& state) {
  std::string text = BigPolicy();
  for (auto _ : state) {
    auto m = rego::ParseModule("bench.rego", text);
    auto p = rego::Policy::Compile({*m});
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseCompile300Lines)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParse5MB(benchmark::State& state) {
  std::string text = SbomText();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_NlohmannParse5MB)->Unit(benchmark::kMillisecond);

// Reading the input plus evaluating, as a host does per policy run.
void BM_EvalEveryComponent5MB(benchmark::State& state) {
  std::string text = SbomText();
  auto m = rego::ParseModule("sbom.rego", kSbomPolicy);
  auto pol = rego::Policy::Compile({*m});
  auto q = (*pol)->Prepare("data.sbom.violations");
  auto t0 = std::chrono::steady_clock::now();
  int reps = 3;
  for (int i = 0; i < reps; ++i) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  double json_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
  double total = 0;
  for (auto _ : state) {
    auto s0 = std::chrono::steady_clock::now();
    rego::EvalOptions o;
    o.input = *rego::ParseJson(text);
    auto rows = q->Eval(o);
    benchmark::DoNotOptimize(rows);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
  }
  state.counters["EvalVsJsonParse"] = (total / double(state.iterations())) / json_s;
}
BENCHMARK(BM_EvalEveryComponent5MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
