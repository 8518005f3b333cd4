// Fuzz target: decode, validate and instantiate a module with stand-ins for
// its imports, then run each exported function briefly.
#include <chrono>
#include <cstdint>

#include "wasm/wasm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto module = wasm::Module::Compile(std::span(data, size));
  if (!module) return 0;
  wasm::Store store({.max_memory_pages = 16,
                     .max_table_elements = 10'000,
                     .max_call_depth = 500,
                     .value_stack_slots = 1u << 16});
  wasm::Linker linker;
  for (const wasm::ImportDesc& imp : (*module)->imports()) {
    wasm::Extern ext;
    switch (imp.kind) {
      case wasm::ExternKind::kFunc:
        ext = wasm::Extern::Of(store.AddHostFunction(
            (*module)->Type(imp.index), [](wasm::Caller&, std::span<const wasm::Value>,
                                           std::span<wasm::Value>) { return base::Ok(); }));
        break;
      case wasm::ExternKind::kGlobal:
        ext = wasm::Extern::Of(store.AddGlobal(imp.global, {imp.global.type, 0, 0}));
        break;
      case wasm::ExternKind::kTable: {
        auto t = store.AddTable(imp.table, wasm::Value::Null(imp.table.elem));
        if (!t) return 0;
        ext = wasm::Extern::Of(*t);
        break;
      }
      case wasm::ExternKind::kMemory: {
        auto m = store.AddMemory(imp.memory);
        if (!m) return 0;
        ext = wasm::Extern::Of(*m);
        break;
      }
    }
    linker.Define(imp.module, imp.name, ext);
  }
  auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(5); };
  auto inst = store.Instantiate(*module, linker, {.deadline = deadline()});
  if (!inst) return 0;
  for (const wasm::ExportDesc& e : (*module)->exports()) {
    if (e.kind != wasm::ExternKind::kFunc) continue;
    wasm::Function* fn = (*inst)->ExportedFunction(e.name);
    std::vector<wasm::Value> args;
    for (wasm::ValType t : fn->type().params) args.push_back({t, 0, 0});
    (void)store.Call(fn, args, {.deadline = deadline()});
  }
  return 0;
}
