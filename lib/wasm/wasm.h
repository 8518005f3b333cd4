// A WebAssembly runtime: binary decoder, validator and interpreter.
//
// A `Module` is compiled once (decoded, validated and pre-decoded into the
// interpreter's internal form) and is immutable: one module may be
// instantiated from several threads at once. Instances live in a `Store`,
// which owns everything they allocate; a store is used by one thread at a time.
//
//   auto module = wasm::Module::Compile(bytes);            // Result<shared_ptr>
//   wasm::Store store;
//   wasm::Linker linker;
//   linker.Define("env", "log", store.AddHostFunction({{I32}, {}}, LogFn, "log"));
//   auto inst = store.Instantiate(**module, linker);
//   auto out = store.Call((*inst)->ExportedFunction("run"), {wasm::Value::I32(7)});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wasm {

enum class ValType : uint8_t {
  kI32 = 0x7F,
  kI64 = 0x7E,
  kF32 = 0x7D,
  kF64 = 0x7C,
  kV128 = 0x7B,
  kFuncRef = 0x70,
  kExternRef = 0x6F,
};
std::string_view ValTypeName(ValType t);
inline bool IsRef(ValType t) { return t == ValType::kFuncRef || t == ValType::kExternRef; }

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};

struct Limits {
  uint64_t min = 0;
  std::optional<uint64_t> max;
};

struct TableType {
  ValType elem = ValType::kFuncRef;
  Limits limits;
};

struct GlobalType {
  ValType type = ValType::kI32;
  bool mut = false;
};

enum class ExternKind : uint8_t { kFunc = 0, kTable = 1, kMemory = 2, kGlobal = 3 };
std::string_view ExternKindName(ExternKind k);

class Function;
class Table;
class Memory;
class Global;
class Instance;

// One WebAssembly value. References carry an opaque word: 0 is null; a
// function reference points at its `Function`; an external reference holds
// the host's value plus one.
struct Value {
  ValType type = ValType::kI32;
  uint64_t lo = 0;
  uint64_t hi = 0;  // upper half of a v128

  static Value I32(int32_t v) { return {ValType::kI32, static_cast<uint32_t>(v), 0}; }
  static Value I64(int64_t v) { return {ValType::kI64, static_cast<uint64_t>(v), 0}; }
  static Value F32(float v);
  static Value F64(double v);
  static Value F32Bits(uint32_t bits) { return {ValType::kF32, bits, 0}; }
  static Value F64Bits(uint64_t bits) { return {ValType::kF64, bits, 0}; }
  static Value Null(ValType ref) { return {ref, 0, 0}; }
  static Value Extern(uint64_t host) { return {ValType::kExternRef, host + 1, 0}; }
  static Value Func(Function* f) { return {ValType::kFuncRef, reinterpret_cast<uintptr_t>(f), 0}; }

  int32_t i32() const { return static_cast<int32_t>(lo); }
  int64_t i64() const { return static_cast<int64_t>(lo); }
  float f32() const;
  double f64() const;
  bool IsNull() const { return lo == 0; }
  uint64_t ExternValue() const { return lo - 1; }
  Function* func() const { return reinterpret_cast<Function*>(static_cast<uintptr_t>(lo)); }
};

// A trap: the standard WebAssembly trap message ("integer divide by zero", "call
// stack exhausted", ...) and the frames active when it happened, innermost
// first. Recover it from a failed call with `base::As<wasm::Trap>(err)`.
struct TrapFrame {
  uint32_t func_index = 0;
  std::string name;  // from the name section, or empty
};
struct Trap {
  std::string message;
  std::vector<TrapFrame> frames;
  bool out_of_memory = false;  // a memory.grow was refused by the store's cap
  bool deadline = false;       // the call's deadline passed or it was cancelled
};
// "wasm stack trace:" and one line per frame, for printing under the message.
std::string FormatTrace(const Trap& trap);

// The instance (and store) a host function was called from.
class Caller {
 public:
  Caller() = default;
  Caller(Instance* instance, void* context) : instance_(instance), context_(context) {}
  // The calling instance's memory 0, or null when it has none.
  Memory* memory() const;
  std::span<uint8_t> MemoryBytes() const;
  Instance* instance() const { return instance_; }
  // The per-call context given in `CallOptions::context`.
  void* context() const { return context_; }

 private:
  Instance* instance_ = nullptr;
  void* context_ = nullptr;
};

// A host function; a failure it returns becomes a trap carrying its message.
using HostFunction =
    std::function<base::Status(Caller&, std::span<const Value> args, std::span<Value> results)>;

struct Extern {
  ExternKind kind = ExternKind::kFunc;
  void* object = nullptr;  // Function*, Table*, Memory* or Global*

  static Extern Of(Function* f) { return {ExternKind::kFunc, f}; }
  static Extern Of(Table* t) { return {ExternKind::kTable, t}; }
  static Extern Of(Memory* m) { return {ExternKind::kMemory, m}; }
  static Extern Of(Global* g) { return {ExternKind::kGlobal, g}; }
  Function* func() const {
    return kind == ExternKind::kFunc ? static_cast<Function*>(object) : nullptr;
  }
  Table* table() const {
    return kind == ExternKind::kTable ? static_cast<Table*>(object) : nullptr;
  }
  Memory* memory() const {
    return kind == ExternKind::kMemory ? static_cast<Memory*>(object) : nullptr;
  }
  Global* global() const {
    return kind == ExternKind::kGlobal ? static_cast<Global*>(object) : nullptr;
  }
};

struct ImportDesc {
  std::string module;
  std::string name;
  ExternKind kind;
  uint32_t index = 0;  // function: type index
  TableType table;
  Limits memory;
  GlobalType global;
};

struct ExportDesc {
  std::string name;
  ExternKind kind;
  uint32_t index = 0;
};

struct ModuleData;

class Module {
 public:
  // Decodes and validates a binary module and prepares its code.
  static base::Result<std::shared_ptr<const Module>> Compile(std::span<const uint8_t> bytes);
  // Decoding only: the module is well-formed (the tests' "malformed" class).
  static base::Status Decode(std::span<const uint8_t> bytes);

  const std::vector<ImportDesc>& imports() const;
  const std::vector<ExportDesc>& exports() const;
  bool ExportsFunction(std::string_view name) const;
  // Entry `type_index` of the type section (an imported function's `index`).
  const FuncType& Type(uint32_t type_index) const;
  // The type of function `index` (imports first).
  const FuncType& FunctionType(uint32_t index) const;

  explicit Module(std::unique_ptr<ModuleData> data);
  ~Module();
  const ModuleData& data() const { return *data_; }

 private:
  std::unique_ptr<ModuleData> data_;
};

// Resolves imports by module and name.
class Linker {
 public:
  void Define(std::string module, std::string name, Extern value);
  // Every export of `instance` under the module name `module`.
  void DefineInstance(const std::string& module, const Instance& instance);
  const Extern* Lookup(std::string_view module, std::string_view name) const;

 private:
  std::map<std::pair<std::string, std::string>, Extern, std::less<>> defs_;
};

struct StoreConfig {
  // Pages (64 KiB) one memory may hold, below any maximum of the module.
  uint32_t max_memory_pages = 65536;
  uint32_t max_table_elements = 10'000'000;
  uint32_t max_call_depth = 10'000;
  uint32_t value_stack_slots = 1u << 20;
};

struct CallOptions {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* cancel = nullptr;
  void* context = nullptr;  // seen by host functions as Caller::context()
};

class Instance {
 public:
  std::optional<Extern> Export(std::string_view name) const;
  Function* ExportedFunction(std::string_view name) const;
  const Module& module() const { return *module_; }
  Memory* memory(uint32_t index = 0) const;

  // Internals, used by the interpreter.
  std::shared_ptr<const Module> module_;
  std::vector<Function*> funcs_;
  std::vector<Function> own_funcs_;  // the module's own functions, never resized
  std::vector<Table*> tables_;
  std::vector<Memory*> memories_;
  std::vector<Global*> globals_;
  std::vector<uint8_t> dropped_elems_;
  std::vector<uint8_t> dropped_data_;
  std::vector<std::vector<uint64_t>> elem_values_;  // resolved element segments
  class Store* store_ = nullptr;
};

class Store {
 public:
  explicit Store(StoreConfig config = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Function* AddHostFunction(FuncType type, HostFunction fn, std::string name = {});
  Global* AddGlobal(GlobalType type, Value init);
  base::Result<Table*> AddTable(TableType type, Value init);
  base::Result<Memory*> AddMemory(Limits limits);

  // Resolves the imports, initialises tables and memories and runs the start
  // function. A failure after the instance was allocated (a segment out of
  // bounds, a trapping start) leaves earlier writes to shared objects in place.
  base::Result<Instance*> Instantiate(std::shared_ptr<const Module> module, const Linker& linker,
                                      const CallOptions& options = {});

  base::Result<std::vector<Value>> Call(Function* fn, std::span<const Value> args,
                                        const CallOptions& options = {});

  const StoreConfig& config() const { return config_; }
  // Moves the page limit of memory.grow, also while a call runs (a host that
  // shares one budget between guest memory and its own allocations).
  void SetMemoryPageLimit(uint32_t pages) { config_.max_memory_pages = pages; }
  // True once a memory.grow was refused because of `max_memory_pages`.
  bool memory_exhausted() const { return memory_exhausted_; }
  void MarkMemoryExhausted() { memory_exhausted_ = true; }

  struct Impl;
  Impl* impl() { return impl_.get(); }

  // Calls the "_initialize" export of a reactor-style module, if it has one.
  base::Status RunInitialize(Instance& instance, const CallOptions& options = {});

 private:
  StoreConfig config_;
  bool memory_exhausted_ = false;
  std::unique_ptr<Impl> impl_;
};

// Objects of a store.
class Function {
 public:
  const FuncType& type() const { return *type_; }

  const FuncType* type_ = nullptr;
  Instance* instance_ = nullptr;  // null for host functions
  uint32_t index_ = 0;            // index in its module
  uint32_t param_slots_ = 0;      // value slots its parameters take
  const void* code_ = nullptr;    // compiled body (internal)
  // Host functions only: the callback and a name for traces.
  struct Host {
    HostFunction fn;
    std::string name;
  };
  std::unique_ptr<Host> host_;
};

class Table {
 public:
  TableType type_;
  std::vector<uint64_t> elems_;
  uint32_t size() const { return static_cast<uint32_t>(elems_.size()); }
  // Returns the old size, or -1 when the table cannot grow by `delta`.
  int64_t Grow(uint32_t delta, uint64_t init, uint32_t cap);
};

class Memory {
 public:
  static constexpr uint64_t kPageSize = 65536;
  Limits limits_;
  std::vector<uint8_t> bytes_;
  uint32_t pages() const { return static_cast<uint32_t>(bytes_.size() / kPageSize); }
  // Returns the old size in pages, or -1. `cap_hit` is set when the store's
  // cap, not the memory's own maximum, refused the growth.
  int64_t Grow(uint32_t delta, uint32_t cap, bool* cap_hit);
};

class Global {
 public:
  GlobalType type_;
  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
  Value Get() const { return {type_.type, lo_, hi_}; }
  void Set(const Value& v) {
    lo_ = v.lo;
    hi_ = v.hi;
  }
};

}  // namespace wasm
