// What a store owns, shared by instantiation and the interpreter.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "wasm/module.h"
#include "wasm/wasm.h"

namespace wasm {

struct Store::Impl {
  std::vector<std::unique_ptr<Function>> funcs;
  std::vector<std::unique_ptr<Table>> tables;
  std::vector<std::unique_ptr<Memory>> memories;
  std::vector<std::unique_ptr<Global>> globals;
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::unique_ptr<FuncType>> host_types;

  // The value stack, shared by nested calls (a host function calling back).
  std::unique_ptr<uint64_t[]> stack;
  uint64_t* stack_end = nullptr;
  uint64_t* stack_free = nullptr;  // first slot not used by a running call
  uint32_t depth = 0;              // frames of all running calls
};

// Runs `fn` with its arguments in `base[0..params)`; its results replace them.
base::Status Execute(Store& store, Function* fn, uint64_t* base, const CallOptions& options);

// A trap error; a host function's failure that caused it stays its cause.
base::Error MakeTrap(Store& store, std::string message, std::vector<TrapFrame> frames = {},
                     bool deadline = false, std::optional<base::Error> cause = std::nullopt);

}  // namespace wasm
