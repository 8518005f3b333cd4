// Modules, stores, linking and instantiation.
#include <bit>
#include <cstring>

#include "wasm/store_impl.h"

namespace wasm {

using base::Fail;
using base::Result;
using base::Status;

std::string_view ValTypeName(ValType t) {
  switch (t) {
    case ValType::kI32:
      return "i32";
    case ValType::kI64:
      return "i64";
    case ValType::kF32:
      return "f32";
    case ValType::kF64:
      return "f64";
    case ValType::kV128:
      return "v128";
    case ValType::kFuncRef:
      return "funcref";
    case ValType::kExternRef:
      return "externref";
  }
  return "?";
}

std::string_view ExternKindName(ExternKind k) {
  switch (k) {
    case ExternKind::kFunc:
      return "function";
    case ExternKind::kTable:
      return "table";
    case ExternKind::kMemory:
      return "memory";
    case ExternKind::kGlobal:
      return "global";
  }
  return "?";
}

Value Value::F32(float v) { return {ValType::kF32, std::bit_cast<uint32_t>(v), 0}; }
Value Value::F64(double v) { return {ValType::kF64, std::bit_cast<uint64_t>(v), 0}; }
float Value::f32() const { return std::bit_cast<float>(static_cast<uint32_t>(lo)); }
double Value::f64() const { return std::bit_cast<double>(lo); }

std::string FormatTrace(const Trap& trap) {
  std::string out = "wasm stack trace:";
  for (size_t i = 0; i < trap.frames.size(); ++i) {
    const TrapFrame& f = trap.frames[i];
    out += fmt::format("\n  {}: func[{}]", i, f.func_index);
    if (!f.name.empty()) out += fmt::format(" <{}>", f.name);
  }
  return out;
}

Memory* Caller::memory() const { return instance_ ? instance_->memory(0) : nullptr; }
std::span<uint8_t> Caller::MemoryBytes() const {
  Memory* m = memory();
  if (!m) return {};
  return m->bytes_;
}

// ---- Module ----

Module::Module(std::unique_ptr<ModuleData> data) : data_(std::move(data)) {}
Module::~Module() = default;

Result<std::shared_ptr<const Module>> Module::Compile(std::span<const uint8_t> bytes) {
  auto data = DecodeModule(bytes);
  if (!data) return Fail(base::Wrap("decoding module", data.error()));
  auto st = ValidateModule(**data);
  if (!st) return Fail(base::Wrap("validating module", st.error()));
  return std::make_shared<const Module>(std::move(*data));
}

Status Module::Decode(std::span<const uint8_t> bytes) {
  auto data = DecodeModule(bytes);
  if (!data) return Fail(data.error());
  return base::Ok();
}

const std::vector<ImportDesc>& Module::imports() const { return data_->imports; }
const std::vector<ExportDesc>& Module::exports() const { return data_->exports; }
bool Module::ExportsFunction(std::string_view name) const {
  for (const ExportDesc& e : data_->exports)
    if (e.kind == ExternKind::kFunc && e.name == name) return true;
  return false;
}
const FuncType& Module::Type(uint32_t type_index) const { return data_->types[type_index]; }
const FuncType& Module::FunctionType(uint32_t index) const {
  return data_->types[data_->funcs[index]];
}

// ---- Linker ----

void Linker::Define(std::string module, std::string name, Extern value) {
  defs_[{std::move(module), std::move(name)}] = value;
}

void Linker::DefineInstance(const std::string& module, const Instance& instance) {
  for (const ExportDesc& e : instance.module().exports()) {
    if (auto ext = instance.Export(e.name)) Define(module, e.name, *ext);
  }
}

const Extern* Linker::Lookup(std::string_view module, std::string_view name) const {
  auto it = defs_.find(std::pair<std::string, std::string>(module, name));
  return it == defs_.end() ? nullptr : &it->second;
}

// ---- Instance ----

std::optional<Extern> Instance::Export(std::string_view name) const {
  for (const ExportDesc& e : module_->exports()) {
    if (e.name != name) continue;
    switch (e.kind) {
      case ExternKind::kFunc:
        return Extern::Of(funcs_[e.index]);
      case ExternKind::kTable:
        return Extern::Of(tables_[e.index]);
      case ExternKind::kMemory:
        return Extern::Of(memories_[e.index]);
      case ExternKind::kGlobal:
        return Extern::Of(globals_[e.index]);
    }
  }
  return std::nullopt;
}

Function* Instance::ExportedFunction(std::string_view name) const {
  auto e = Export(name);
  return e ? e->func() : nullptr;
}

Memory* Instance::memory(uint32_t index) const {
  return index < memories_.size() ? memories_[index] : nullptr;
}

// ---- Tables and memories ----

int64_t Table::Grow(uint32_t delta, uint64_t init, uint32_t cap) {
  uint64_t old = elems_.size();
  uint64_t want = old + delta;
  uint64_t max = type_.limits.max.value_or(UINT32_MAX);
  if (want > max || want > cap) return -1;
  try {
    elems_.resize(want, init);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int64_t>(old);
}

int64_t Memory::Grow(uint32_t delta, uint32_t cap, bool* cap_hit) {
  uint64_t old = pages();
  uint64_t want = old + delta;
  uint64_t max = std::min<uint64_t>(limits_.max.value_or(65536), 65536);
  if (want > max) return -1;
  if (delta > 0 && want > cap) {
    *cap_hit = true;
    return -1;
  }
  try {
    bytes_.resize(want * kPageSize);
  } catch (const std::bad_alloc&) {
    *cap_hit = true;
    return -1;
  }
  return static_cast<int64_t>(old);
}

// ---- Store ----

Store::Store(StoreConfig config) : config_(config), impl_(std::make_unique<Impl>()) {
  // Not value-initialised: the pages are only touched as deep as calls go.
  impl_->stack.reset(new uint64_t[config_.value_stack_slots]);
  impl_->stack_free = impl_->stack.get();
  impl_->stack_end = impl_->stack.get() + config_.value_stack_slots;
}

Store::~Store() = default;

Function* Store::AddHostFunction(FuncType type, HostFunction fn, std::string name) {
  impl_->host_types.push_back(std::make_unique<FuncType>(std::move(type)));
  auto f = std::make_unique<Function>();
  f->type_ = impl_->host_types.back().get();
  for (ValType t : f->type_->params) f->param_slots_ += t == ValType::kV128 ? 2 : 1;
  f->host_ = std::make_unique<Function::Host>(Function::Host{std::move(fn), std::move(name)});
  impl_->funcs.push_back(std::move(f));
  return impl_->funcs.back().get();
}

Global* Store::AddGlobal(GlobalType type, Value init) {
  auto g = std::make_unique<Global>();
  g->type_ = type;
  g->Set(init);
  impl_->globals.push_back(std::move(g));
  return impl_->globals.back().get();
}

Result<Table*> Store::AddTable(TableType type, Value init) {
  // The cap holds for all tables a store creates together.
  uint64_t total = type.limits.min;
  for (const auto& t : impl_->tables) total += t->elems_.size();
  if (total > config_.max_table_elements)
    return base::Failf("out of memory: tables of {} elements exceed the limit of {}", total,
                       config_.max_table_elements);
  auto t = std::make_unique<Table>();
  t->type_ = type;
  t->elems_.assign(type.limits.min, init.lo);
  impl_->tables.push_back(std::move(t));
  return impl_->tables.back().get();
}

Result<Memory*> Store::AddMemory(Limits limits) {
  if (limits.min > config_.max_memory_pages)
    return base::Failf("out of memory: memory of {} pages exceeds the limit of {}", limits.min,
                       config_.max_memory_pages);
  auto m = std::make_unique<Memory>();
  m->limits_ = limits;
  try {
    m->bytes_.resize(limits.min * Memory::kPageSize);
  } catch (const std::bad_alloc&) {
    return base::Failf("out of memory: cannot allocate {} pages", limits.min);
  }
  impl_->memories.push_back(std::move(m));
  return impl_->memories.back().get();
}

namespace {

bool LimitsMatch(uint64_t actual_min, std::optional<uint64_t> actual_max, const Limits& want) {
  if (actual_min < want.min) return false;
  if (want.max) {
    if (!actual_max || *actual_max > *want.max) return false;
  }
  return true;
}

Result<Value> EvalConst(const ConstExpr& e, const Instance& inst, ValType type) {
  if (e.code.size() != 1) return Fail("constant expression required");
  const ConstInstr& in = e.code[0];
  switch (in.op) {
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x44:
    case 0xFD:
      return Value{type, in.value, in.hi};
    case 0xD0:
      return Value{type, 0, 0};
    case 0xD2:
      return Value::Func(inst.funcs_[in.value]);
    case 0x23:
      return inst.globals_[in.value]->Get();
  }
  return Fail("constant expression required");
}

}  // namespace

Result<Instance*> Store::Instantiate(std::shared_ptr<const Module> module, const Linker& linker,
                                     const CallOptions& options) {
  const ModuleData& md = module->data();
  // Resolve every import before allocating anything.
  std::vector<Extern> resolved;
  for (const ImportDesc& imp : md.imports) {
    const Extern* ext = linker.Lookup(imp.module, imp.name);
    if (!ext) return base::Failf("unknown import: {}.{}", imp.module, imp.name);
    if (ext->kind != imp.kind)
      return base::Failf("incompatible import type for {}.{}: want {}, got {}", imp.module,
                         imp.name, ExternKindName(imp.kind), ExternKindName(ext->kind));
    bool ok = true;
    switch (imp.kind) {
      case ExternKind::kFunc:
        ok = *ext->func()->type_ == md.types[imp.index];
        break;
      case ExternKind::kTable: {
        Table* t = ext->table();
        ok = t->type_.elem == imp.table.elem &&
             LimitsMatch(t->size(), t->type_.limits.max, imp.table.limits);
        break;
      }
      case ExternKind::kMemory: {
        Memory* m = ext->memory();
        ok = LimitsMatch(m->pages(), m->limits_.max, imp.memory);
        break;
      }
      case ExternKind::kGlobal: {
        Global* g = ext->global();
        ok = g->type_.type == imp.global.type && g->type_.mut == imp.global.mut;
        break;
      }
    }
    if (!ok) return base::Failf("incompatible import type for {}.{}", imp.module, imp.name);
    resolved.push_back(*ext);
  }
  for (size_t i = md.num_imported_tables; i < md.tables.size(); ++i)
    if (md.tables[i].limits.min > config_.max_table_elements)
      return base::Failf("out of memory: table of {} elements exceeds the limit of {}",
                         md.tables[i].limits.min, config_.max_table_elements);
  for (size_t i = md.num_imported_memories; i < md.memories.size(); ++i)
    if (md.memories[i].min > config_.max_memory_pages)
      return base::Failf("out of memory: memory of {} pages exceeds the limit of {}",
                         md.memories[i].min, config_.max_memory_pages);

  impl_->instances.push_back(std::make_unique<Instance>());
  Instance* inst = impl_->instances.back().get();
  inst->module_ = module;
  inst->store_ = this;
  for (const Extern& e : resolved) {
    switch (e.kind) {
      case ExternKind::kFunc:
        inst->funcs_.push_back(e.func());
        break;
      case ExternKind::kTable:
        inst->tables_.push_back(e.table());
        break;
      case ExternKind::kMemory:
        inst->memories_.push_back(e.memory());
        break;
      case ExternKind::kGlobal:
        inst->globals_.push_back(e.global());
        break;
    }
  }
  inst->funcs_.reserve(md.funcs.size());
  inst->own_funcs_.resize(md.code.size());
  for (size_t i = 0; i < md.code.size(); ++i) {
    Function* f = &inst->own_funcs_[i];
    uint32_t index = static_cast<uint32_t>(md.num_imported_funcs + i);
    f->type_ = &md.types[md.funcs[index]];
    f->instance_ = inst;
    f->index_ = index;
    f->code_ = &md.code[i];
    f->param_slots_ = md.code[i].num_params;
    inst->funcs_.push_back(f);
  }
  for (size_t i = md.num_imported_tables; i < md.tables.size(); ++i)
    inst->tables_.push_back(TRY(AddTable(md.tables[i], Value::Null(md.tables[i].elem))));
  for (size_t i = md.num_imported_memories; i < md.memories.size(); ++i)
    inst->memories_.push_back(TRY(AddMemory(md.memories[i])));
  for (const GlobalDef& g : md.global_defs) {
    Value v = TRY(EvalConst(g.init, *inst, g.type.type));
    inst->globals_.push_back(AddGlobal(g.type, v));
  }
  inst->dropped_elems_.assign(md.elems.size(), 0);
  inst->dropped_data_.assign(md.data.size(), 0);
  for (const ElemSegment& seg : md.elems) {
    std::vector<uint64_t> values;
    values.reserve(seg.init.size());
    for (const ConstExpr& e : seg.init) values.push_back(TRY(EvalConst(e, *inst, seg.type)).lo);
    inst->elem_values_.push_back(std::move(values));
  }
  for (size_t i = 0; i < md.elems.size(); ++i) {
    const ElemSegment& seg = md.elems[i];
    if (seg.mode == SegmentMode::kActive) {
      uint64_t offset = static_cast<uint32_t>(TRY(EvalConst(seg.offset, *inst, ValType::kI32)).lo);
      Table* t = inst->tables_[seg.table];
      const auto& values = inst->elem_values_[i];
      if (offset + values.size() > t->elems_.size())
        return Fail(MakeTrap(*this, "out of bounds table access"));
      std::copy(values.begin(), values.end(), t->elems_.begin() + offset);
    }
    if (seg.mode != SegmentMode::kPassive) inst->dropped_elems_[i] = 1;
  }
  for (size_t i = 0; i < md.data.size(); ++i) {
    const DataSegment& d = md.data[i];
    if (d.mode != SegmentMode::kActive) continue;
    uint64_t offset = static_cast<uint32_t>(TRY(EvalConst(d.offset, *inst, ValType::kI32)).lo);
    Memory* m = inst->memories_[d.memory];
    if (offset + d.size > m->bytes_.size())
      return Fail(MakeTrap(*this, "out of bounds memory access"));
    if (d.size) std::memcpy(m->bytes_.data() + offset, md.bytes.data() + d.begin, d.size);
    inst->dropped_data_[i] = 1;
  }
  if (md.start) TRY(Call(inst->funcs_[*md.start], {}, options));
  return inst;
}

Status Store::RunInitialize(Instance& instance, const CallOptions& options) {
  Function* init = instance.ExportedFunction("_initialize");
  if (!init) return base::Ok();
  TRY(Call(init, {}, options));
  return base::Ok();
}

Result<std::vector<Value>> Store::Call(Function* fn, std::span<const Value> args,
                                       const CallOptions& options) {
  if (!fn) return Fail("call: no function");
  const FuncType& ft = *fn->type_;
  if (args.size() != ft.params.size())
    return base::Failf("call: want {} arguments, got {}", ft.params.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].type != ft.params[i])
      return base::Failf("call: argument {} is {}, want {}", i, ValTypeName(args[i].type),
                         ValTypeName(ft.params[i]));
  std::vector<Value> results(ft.results.size());
  for (size_t i = 0; i < results.size(); ++i) results[i].type = ft.results[i];
  auto width = [](ValType t) { return t == ValType::kV128 ? 2 : 1; };
  if (!fn->code_) {
    Caller caller(nullptr, options.context);
    auto st = fn->host_->fn(caller, args, results);
    if (!st) return Fail(st.error());
    return results;
  }
  uint64_t* base = impl_->stack_free;
  size_t need = 2 * std::max(ft.params.size(), ft.results.size());
  if (base + need > impl_->stack_end) return Fail(MakeTrap(*this, "call stack exhausted"));
  uint64_t* slot = base;
  for (const Value& v : args) {
    *slot++ = v.lo;
    if (width(v.type) == 2) *slot++ = v.hi;
  }
  impl_->stack_free = base + need;
  auto st = Execute(*this, fn, base, options);
  impl_->stack_free = base;
  if (!st) return Fail(st.error());
  slot = base;
  for (Value& v : results) {
    v.lo = *slot++;
    if (width(v.type) == 2) v.hi = *slot++;
  }
  return results;
}

}  // namespace wasm
