// Rego engine benchmarks: parse+compile of a 300-line policy, and a policy
// iterating every component of a ~5 MB SBOM-like input, measured against
// nlohmann::json parsing the same text (the "EvalVsJsonParse" ratio counter);
// pattern built-ins over 10,000 components; formatting and linting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "rego/format.h"
#include "rego/json.h"
#include "rego/lint.h"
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
    s +=
        R"({"type":"library","bom-ref":"pkg:npm/p)" + std::to_string(i) + R"(@1.0.)" +
        std::to_string(i % 10) + R"(","name":"p)" + std::to_string(i) + R"(","version":"1.0.)" +
        std::to_string(i % 10) + R"(","purl":"pkg:npm/p)" + std::to_string(i) +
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
  double json_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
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

// regex.match and glob.match on each of 10,000 components against the same
// policy without them (the "PatternsVsPlain" ratio): each pattern compiles
// once, so the difference is matching alone.
std::string ComponentsText(int n) {
  std::string s = R"({"components":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += R"({"name":"lib-)" + std::to_string(i) + R"(.core.example","purl":"pkg:npm/p)" +
         std::to_string(i) + R"("})";
  }
  return s + "]}";
}

const char* kPatternPolicy = R"(package p
import rego.v1

hits contains c.name if {
  some c in input.components
  regex.match(`^lib-[0-9]+[.]core`, c.name)
  glob.match("*.core.example", ["."], c.name)
  not glob.match("pkg:pypi/*", [], c.purl)
  not regex.match(`-9{4}`, c.name)
}
)";

const char* kPlainPolicy = R"(package p
import rego.v1

hits contains c.name if {
  some c in input.components
  startswith(c.name, "lib-")
}
)";

double EvalSeconds(const char* policy, const rego::Value& input, int reps) {
  auto m = rego::ParseModule("p.rego", policy);
  auto pol = rego::Policy::Compile({*m});
  auto q = (*pol)->Prepare("data.p.hits");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    rego::EvalOptions o;
    o.input = input;
    benchmark::DoNotOptimize(q->Eval(o));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void BM_PatternsOver10kComponents(benchmark::State& state) {
  rego::Value input = *rego::ParseJson(ComponentsText(10000));
  double plain = EvalSeconds(kPlainPolicy, input, 3);
  double total = 0;
  int n = 0;
  for (auto _ : state) total += EvalSeconds(kPatternPolicy, input, 1), ++n;
  state.counters["PatternsVsPlain"] = (total / n) / plain;
}
BENCHMARK(BM_PatternsOver10kComponents)->Unit(benchmark::kMillisecond);

// Formatting and linting the 300-line policy (target: under 20 ms), against
// its parse+compile ("FormatLintVsCompile").
void BM_FormatLint300Lines(benchmark::State& state) {
  std::string text = BigPolicy();
  auto cfg = rego::LintConfig::Defaults();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto m = rego::ParseModule("bench.rego", text);
    benchmark::DoNotOptimize(rego::Policy::Compile({*m}));
  }
  double compile =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 20;
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    auto s0 = std::chrono::steady_clock::now();
    auto formatted = rego::Format("bench.rego", text);
    auto found = rego::Lint("bench.rego", *formatted, cfg);
    benchmark::DoNotOptimize(found);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    ++n;
  }
  state.counters["FormatLintVsCompile"] = (total / n) / compile;
}
BENCHMARK(BM_FormatLint300Lines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
