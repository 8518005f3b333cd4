// wasm-bench-run: loads a module, calls its "run" export and prints the
// result, so that whole-process time compares with other runtimes.
//
//   wasm-bench-run loop.wasm                 # prints the result of run()
//   wasm-bench-run --instantiate big.wasm    # prints compile + instantiate time
#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "wasm/wasm.h"

int main(int argc, char** argv) {
  bool instantiate_only = argc == 3 && std::string(argv[1]) == "--instantiate";
  if (argc != 2 && !instantiate_only) {
    std::fprintf(stderr, "usage: wasm-bench-run [--instantiate] MODULE.wasm\n");
    return 2;
  }
  auto bytes = base::ReadFile(argv[argc - 1]);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().what());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto module = wasm::Module::Compile(
      std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().what());
    return 1;
  }
  wasm::Store store;
  auto inst = store.Instantiate(*module, wasm::Linker());
  if (!inst) {
    std::fprintf(stderr, "%s\n", inst.error().what());
    return 1;
  }
  if (instantiate_only) {
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("%zu bytes compiled and instantiated in %.2f ms\n", bytes->size(), ms.count());
    return 0;
  }
  auto r = store.Call((*inst)->ExportedFunction("run"), {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    return 1;
  }
  for (const wasm::Value& v : *r) {
    if (v.type == wasm::ValType::kF64)
      std::printf("%g\n", v.f64());
    else
      std::printf("%lld\n", static_cast<long long>(v.i64()));
  }
  return 0;
}
