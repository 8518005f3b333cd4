// Runs one WebAssembly policy over one input through the engine and prints
// the time of NewEngine + Verify in milliseconds and the violation count.
//
//   wasm-policies-bench-run policy.wasm input.json
#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "policies/engine/wasm/engine.h"

int main(int argc, char** argv) {
  using namespace qb::policies::engine;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s policy.wasm input.json\n", argv[0]);
    return 2;
  }
  auto wasm = base::ReadFile(argv[1]);
  auto input = base::ReadFile(argv[2]);
  if (!wasm || !input) {
    std::fprintf(stderr, "cannot read the policy or the input\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto eng =
      qb::policies::engine::wasm::NewEngine({WithExecutionTimeout(std::chrono::seconds(60))});
  auto res = eng->Verify(Context::Background(), {*wasm, "bench"}, *input, std::nullopt);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  if (!res) {
    std::fprintf(stderr, "%s\n", res.error().Message().c_str());
    return 1;
  }
  std::printf("%.1f %zu\n", ms.count(), res->violations.size());
  return 0;
}
