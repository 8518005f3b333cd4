#include "wasm/wasm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "wasm/reader.h"
#include "wasm/test_modules.h"

namespace wasm {
namespace {

using namespace wasm::testing;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kI32 = 0x7F;

TEST(Reader, Leb128) {
  struct Case {
    Bytes in;
    char kind;  // u: u32, s: s32, U: u64, S: s64
    int64_t want;
    const char* error;  // substring, or null
  } cases[] = {
      {{0x00}, 'u', 0, nullptr},
      {{0xE5, 0x8E, 0x26}, 'u', 624485, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 'u', 0xFFFFFFFF, nullptr},
      {{0x80, 0x80, 0x80, 0x80, 0x00}, 'u', 0, nullptr},  // padded but in range
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 'u', 0, "integer representation too long"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 'u', 0, "integer too large"},  // unused bit set
      {{0x80}, 'u', 0, "unexpected end"},
      {{0x7F}, 's', -1, nullptr},
      {{0xC0, 0xBB, 0x78}, 's', -123456, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 's', -1, nullptr},
      {{0x80, 0x80, 0x80, 0x80, 0x78}, 's', INT32_MIN, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x4F}, 's', 0, "integer too large"},  // sign bits differ
      {{0x80, 0x80, 0x80, 0x80, 0x08}, 's', 0, "integer too large"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 'U', -1, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}, 'U', 0, "integer too large"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, 'S', INT64_MIN, nullptr},
      // Nine bytes: the sign fills only the top bit.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, 'S', -(int64_t{1} << 62), nullptr},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 'S', 0, "integer too large"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       'S',
       0,
       "integer representation too long"},
  };
  for (const Case& c : cases) {
    Reader r(c.in, 0, c.in.size());
    base::Result<int64_t> got = base::Fail("unset");
    switch (c.kind) {
      case 'u':
        if (auto v = r.U32())
          got = *v;
        else
          got = base::Fail(v.error());
        break;
      case 's':
        if (auto v = r.S32())
          got = *v;
        else
          got = base::Fail(v.error());
        break;
      case 'U':
        if (auto v = r.U64())
          got = static_cast<int64_t>(*v);
        else
          got = base::Fail(v.error());
        break;
      case 'S':
        got = r.S64();
        break;
    }
    SCOPED_TRACE(::testing::PrintToString(c.in));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

Bytes Header() { return {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}; }
Bytes Plus(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Bytes kVoidType = Section(1, Vec({FuncTypeBytes({}, {})}));

TEST(Module, RefusesMalformedBinaries) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "magic header not detected"},
      {"wrong magic", {0x00, 0x61, 0x73, 0x6E, 0x01, 0, 0, 0}, "magic header not detected"},
      {"version 2", {0x00, 0x61, 0x73, 0x6D, 0x02, 0, 0, 0}, "unknown binary version"},
      {"section past the end", Plus(Header(), {0x01, 0x05, 0x00}), "unexpected end"},
      {"section id 13", Plus(Header(), {0x0D, 0x00}), "malformed section id"},
      {"type section twice", Plus(Header(), {0x01, 0x01, 0x00, 0x01, 0x01, 0x00}),
       "unexpected content after last section"},
      {"function before type", Plus(Header(), {0x03, 0x01, 0x00, 0x01, 0x01, 0x00}),
       "unexpected content after last section"},
      {"bytes left in a section", Plus(Header(), {0x01, 0x02, 0x00, 0x00}),
       "section size mismatch"},
      {"count too long", Plus(Header(), {0x01, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "integer representation too long"},
      {"count with unused bits", Plus(Header(), {0x01, 0x05, 0x80, 0x80, 0x80, 0x80, 0x70}),
       "integer too large"},
      {"function without code", ModuleBytes({kVoidType, Section(3, Vec({{0x00}}))}),
       "function and code section have inconsistent lengths"},
      {"code without function", ModuleBytes({kVoidType, Section(10, Vec({Body({}, {})}))}),
       "function and code section have inconsistent lengths"},
      {"too many locals",
       ModuleBytes({kVoidType, Section(3, Vec({{0x00}})),
                    Section(10, Vec({Body({{0xFFFFFFFF, kI32}}, {})}))}),
       "too many locals"},
      {"export name not UTF-8",
       ModuleBytes({kVoidType, Section(3, Vec({{0x00}})),
                    Section(7, Vec({Cat({Uleb(1), Bytes{0xFF}, Bytes{0x00, 0x00}})})),
                    Section(10, Vec({Body({}, {})}))}),
       "malformed UTF-8 encoding"},
      {"data count without data", ModuleBytes({Section(12, Uleb(1))}),
       "data count and data section have inconsistent lengths"},
      {"body without end",
       ModuleBytes({kVoidType, Section(3, Vec({{0x00}})),
                    Section(10, Vec({Cat({Uleb(2), Bytes{0x00, 0x01}})}))}),
       "section size mismatch"},
      {"unknown opcode",
       ModuleBytes({kVoidType, Section(3, Vec({{0x00}})), Section(10, Vec({Body({}, {0xFF})}))}),
       "illegal opcode"},
  };
  for (const Case& c : cases) {
    auto m = Module::Compile(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << m.error().Message();
  }
}

TEST(Module, RefusesInvalidCode) {
  const Bytes i32_type = Section(1, Vec({FuncTypeBytes({}, {kI32})}));
  struct Case {
    const char* name;
    Bytes code;
    const char* error;
  } cases[] = {
      {"missing result", {}, "type mismatch"},
      {"wrong result type", {0x42, 0x00}, "type mismatch"},
      {"unknown local", {0x20, 0x05}, "unknown local"},
      {"unknown label", {0x41, 0x00, 0x0C, 0x01}, "unknown label"},
      {"unknown function", {0x10, 0x07}, "unknown function"},
      {"memory without memory", {0x41, 0x00, 0x28, 0x02, 0x00}, "unknown memory"},
      {"else without if", {0x41, 0x00, 0x05}, "else without matching if"},
  };
  for (const Case& c : cases) {
    auto m = Module::Compile(
        ModuleBytes({i32_type, Section(3, Vec({{0x00}})), Section(10, Vec({Body({}, c.code)}))}));
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << m.error().Message();
  }
  // Code after an unconditional branch sees a polymorphic stack.
  auto ok = Module::Compile(ModuleBytes(
      {i32_type, Section(3, Vec({{0x00}})), Section(10, Vec({Body({}, {0x00, 0x6A})}))}));
  EXPECT_TRUE(ok) << ok.error().Message();
}

std::shared_ptr<const Module> MustCompile(const Bytes& bytes) {
  auto m = Module::Compile(bytes);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : nullptr;
}

// Exports "spin": a loop that never ends.
Bytes SpinModule() {
  return ModuleBytes({kVoidType, Section(3, Vec({{0x00}})),
                      Section(7, Vec({ExportFunc("spin", 0)})),
                      Section(10, Vec({Body({}, {0x03, 0x40, 0x0C, 0x00, 0x0B})}))});
}

TEST(Runtime, DeadlineAndCancellationStopALoop) {
  auto module = MustCompile(SpinModule());
  ASSERT_TRUE(module);
  Store store;
  auto inst = store.Instantiate(module, Linker());
  ASSERT_TRUE(inst) << inst.error().Message();
  Function* spin = (*inst)->ExportedFunction("spin");

  auto start = Clock::now();
  auto r = store.Call(spin, {}, {.deadline = start + std::chrono::milliseconds(100)});
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("context deadline exceeded"), std::string::npos);
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  EXPECT_LT(elapsed, std::chrono::seconds(10));  // never a hang

  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  r = store.Call(spin, {}, {.cancel = &cancel});
  stopper.join();
  ASSERT_FALSE(r);
  const Trap* trap = base::As<Trap>(r.error());
  ASSERT_TRUE(trap);
  EXPECT_TRUE(trap->deadline);
  EXPECT_EQ(trap->message, "context deadline exceeded");
}

TEST(Runtime, FusedInstructionsComputeWhatTheirPartsDoAndStopAtBranchTargets) {
  // Each body is (func (param i32 i32) (result i32)); type 1, (param i32)
  // (result i32), is the block type of the loops and blocks that take a value.
  struct Case {
    const char* name;
    Bytes code;
    int32_t a, b, want;
  } cases[] = {
      // local.get 0  loop (type 1)  i32.const 3 i32.add
      //   local.get 1 i32.const 1 i32.sub local.tee 1 br_if 0  end
      {"loop start after a local.get",
       {0x20, 0x00, 0x03, 0x01, 0x41, 0x03, 0x6A, 0x20, 0x01, 0x41, 0x01, 0x6B, 0x22, 0x01, 0x0D,
        0x00, 0x0B},
       10,
       4,
       22},
      // local.get 1  local.get 0  if (result i32) i32.const 1 else i32.const 2 end  i32.add
      {"if result before an operator",
       {0x20, 0x01, 0x20, 0x00, 0x04, 0x7F, 0x41, 0x01, 0x05, 0x41, 0x02, 0x0B, 0x6A},
       1,
       40,
       41},
      {"else result before an operator",
       {0x20, 0x01, 0x20, 0x00, 0x04, 0x7F, 0x41, 0x01, 0x05, 0x41, 0x02, 0x0B, 0x6A},
       0,
       40,
       42},
      // local.get 0  block (type 1)  local.get 1 br_if 0  i32.const 5 i32.add  end
      //   i32.const 100 i32.mul
      {"block end reached by a branch",
       {0x20, 0x00, 0x02, 0x01, 0x20, 0x01, 0x0D, 0x00, 0x41, 0x05, 0x6A, 0x0B, 0x41, 0xE4, 0x00,
        0x6C},
       7,
       1,
       700},
      {"block end reached in order",
       {0x20, 0x00, 0x02, 0x01, 0x20, 0x01, 0x0D, 0x00, 0x41, 0x05, 0x6A, 0x0B, 0x41, 0xE4, 0x00,
        0x6C},
       7,
       0,
       1200},
      // Fused forms: local op local, local op constant, stack op local.
      // local.get 0 local.get 1 i32.sub  local.get 0 i32.const 2 i32.shl  i32.xor
      //   local.get 1 i32.lt_s
      {"fused operands",
       {0x20, 0x00, 0x20, 0x01, 0x6B, 0x20, 0x00, 0x41, 0x02, 0x74, 0x73, 0x20, 0x01, 0x48},
       3,
       5,
       1},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // block (result i32)  i32.const 1  <condition>  br_if 0  drop i32.const 0  end:
  // 1 where the condition holds. The branch fuses with the operator before it.
  struct Condition {
    const char* name;
    Bytes code;
    int32_t a, b;
    bool holds;
  } conditions[] = {
      // local.get 0 local.get 1 i32.lt_u
      {"local < local", {0x20, 0x00, 0x20, 0x01, 0x49}, 3, 4, true},
      {"local < local", {0x20, 0x00, 0x20, 0x01, 0x49}, -1, 4, false},
      // local.get 0 i32.const 5 i32.gt_s
      {"local > constant", {0x20, 0x00, 0x41, 0x05, 0x4A}, 6, 0, true},
      {"local > constant", {0x20, 0x00, 0x41, 0x05, 0x4A}, -6, 0, false},
      // local.get 0 i32.const 1 i32.add local.get 1 i32.eq
      {"stack == local", {0x20, 0x00, 0x41, 0x01, 0x6A, 0x20, 0x01, 0x46}, 4, 5, true},
      {"stack == local", {0x20, 0x00, 0x41, 0x01, 0x6A, 0x20, 0x01, 0x46}, 4, 4, false},
      // local.get 0 local.get 1 i32.add i32.const 10 i32.ge_u
      {"stack >= constant", {0x20, 0x00, 0x20, 0x01, 0x6A, 0x41, 0x0A, 0x4F}, 5, 5, true},
      {"stack >= constant", {0x20, 0x00, 0x20, 0x01, 0x6A, 0x41, 0x0A, 0x4F}, 5, 4, false},
      // local.get 0 i32.const 3 i32.mul local.get 1 i32.const 2 i32.mul i32.ne
      {"stack != stack",
       {0x20, 0x00, 0x41, 0x03, 0x6C, 0x20, 0x01, 0x41, 0x02, 0x6C, 0x47},
       2,
       3,
       false},
      {"stack != stack",
       {0x20, 0x00, 0x41, 0x03, 0x6C, 0x20, 0x01, 0x41, 0x02, 0x6C, 0x47},
       2,
       2,
       true},
      // local.get 0 i32.eqz
      {"eqz", {0x20, 0x00, 0x45}, 0, 0, true},
      {"eqz", {0x20, 0x00, 0x45}, 7, 0, false},
      // local.get 0 i64.extend_i32_u i64.const 0x80000000 i64.ge_u
      {"i64 >= constant",
       {0x20, 0x00, 0xAD, 0x42, 0x80, 0x80, 0x80, 0x80, 0x08, 0x5A},
       -1,
       0,
       true},
      {"i64 >= constant",
       {0x20, 0x00, 0xAD, 0x42, 0x80, 0x80, 0x80, 0x80, 0x08, 0x5A},
       5,
       0,
       false},
      // local.get 0 local.get 1 i32.and
      {"and", {0x20, 0x00, 0x20, 0x01, 0x71}, 6, 3, true},
      {"and", {0x20, 0x00, 0x20, 0x01, 0x71}, 6, 1, false},
  };
  for (const Condition& c : conditions) {
    Bytes code = Cat({{0x02, 0x7F, 0x41, 0x01}, c.code, {0x0D, 0x00, 0x1A, 0x41, 0x00, 0x0B}});
    all.push_back({c.name, code, c.a, c.b, c.holds ? 1 : 0});
  }
  // block (result i32)  i32.const 100  local.get 0 local.tee 1 i32.const 7 i32.eq br_if 0
  //   drop i32.const 200  end  local.get 1 i32.add: the branch also does the local.tee
  Bytes tee_branch = {0x02, 0x7F, 0x41, 0xE4, 0x00, 0x20, 0x00, 0x22, 0x01, 0x41, 0x07,
                      0x46, 0x0D, 0x00, 0x1A, 0x41, 0xC8, 0x01, 0x0B, 0x20, 0x01, 0x6A};
  all.push_back({"local.tee and a branch on it, taken", tee_branch, 7, 0, 107});
  all.push_back({"local.tee and a branch on it, not taken", tee_branch, 3, 0, 203});
  // A br_if that moves its value down: block (result i32)  i32.const 9  i32.const 1
  // local.get 0 br_if 0  i32.add  end
  Bytes moving = {0x02, 0x7F, 0x41, 0x09, 0x41, 0x01, 0x20, 0x00, 0x0D, 0x00, 0x6A, 0x0B};
  all.push_back({"br_if moving its value, taken", moving, 1, 0, 1});
  all.push_back({"br_if moving its value, not taken", moving, 0, 0, 10});
  // Loads whose address adds two locals, after i32.const 0 i32.const 0x1234ABCD
  // i32.store: local.get 0 local.get 1 i32.add <load>
  Bytes stored = {0x41, 0x00, 0x41, 0xCD, 0xD7, 0xD2, 0x91, 0x01, 0x36, 0x02, 0x00};
  Bytes load_ll = Cat({stored, {0x20, 0x00, 0x20, 0x01, 0x6A}});
  all.push_back({"i32.load8_u offset=1", Cat({load_ll, {0x2D, 0x00, 0x01}}), 1, 1, 0x12});
  all.push_back({"i32.load8_s", Cat({load_ll, {0x2C, 0x00, 0x00}}), 0, 1, -85});
  all.push_back({"an address that wraps", Cat({load_ll, {0x2D, 0x00, 0x00}}), -1, 2, 0xAB});
  // i64.load16_s i32.wrap_i64
  all.push_back({"i64.load16_s", Cat({load_ll, {0x32, 0x01, 0x00, 0xA7}}), 0, 0, -21555});
  // local.get 0 local.tee 1 i64.extend_i32_u i64.const 32 i64.shr_u i32.wrap_i64
  //   local.get 1 i32.add
  all.push_back({"local.tee then i64.extend_i32_u",
                 {0x20, 0x00, 0x22, 0x01, 0xAD, 0x42, 0x20, 0x88, 0xA7, 0x20, 0x01, 0x6A},
                 -1,
                 0,
                 -1});
  // local.get 0 i32.const 0 i32.add i64.extend_i32_u i64.const 1 i64.add i64.const 32
  //   i64.shr_u i32.wrap_i64: the extension after arithmetic is left out
  all.push_back({"i64.extend_i32_u after i32.add",
                 {0x20, 0x00, 0x41, 0x00, 0x6A, 0xAD, 0x42, 0x01, 0x7C, 0x42, 0x20, 0x88, 0xA7},
                 -1,
                 0,
                 1});
  // local.get 0 local.set 1  local.get 1 i32.const 5 i32.add local.set 1
  //   local.get 0 local.get 1 i32.mul i32.const 7 i32.add local.set 1
  //   local.get 1 i32.const 2 i32.mul local.get 0 i32.add local.tee 1
  //   local.get 0 i64.extend_i32_s i64.const -3 i64.add local.tee 2 i32.wrap_i64 i32.add
  //   local.get 1 i32.add
  all.push_back(
      {"adds into locals",
       {0x20, 0x00, 0x21, 0x01, 0x20, 0x01, 0x41, 0x05, 0x6A, 0x21, 0x01, 0x20, 0x00, 0x20, 0x01,
        0x6C, 0x41, 0x07, 0x6A, 0x21, 0x01, 0x20, 0x01, 0x41, 0x02, 0x6C, 0x20, 0x00, 0x6A, 0x22,
        0x01, 0x20, 0x00, 0xAC, 0x42, 0x7D, 0x7C, 0x22, 0x02, 0xA7, 0x6A, 0x20, 0x01, 0x6A},
       2,
       0,
       // b = 2; b = 7; b = 14 + 7 = 21; b = 42 + 2 = 44; 44 + (2 - 3) + 44
       87});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    auto module = MustCompile(ModuleBytes(
        {Section(1, Vec({FuncTypeBytes({kI32, kI32}, {kI32}), FuncTypeBytes({kI32}, {kI32})})),
         Section(3, Vec({{0x00}})), Section(5, Vec({{0x00, 0x01}})),
         Section(7, Vec({ExportFunc("f", 0)})), Section(10, Vec({Body({{1, 0x7E}}, c.code)}))}));
    ASSERT_TRUE(module);
    Store store;
    auto inst = store.Instantiate(module, Linker());
    ASSERT_TRUE(inst) << inst.error().Message();
    auto r = store.Call((*inst)->ExportedFunction("f"), {{Value::I32(c.a), Value::I32(c.b)}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)[0].i32(), c.want);
  }
  // The fused load checks its bounds: local.get 0 local.get 1 i32.add i32.load
  auto module = MustCompile(ModuleBytes(
      {Section(1, Vec({FuncTypeBytes({kI32, kI32}, {kI32})})), Section(3, Vec({{0x00}})),
       Section(5, Vec({{0x00, 0x01}})), Section(7, Vec({ExportFunc("f", 0)})),
       Section(10, Vec({Body({}, {0x20, 0x00, 0x20, 0x01, 0x6A, 0x28, 0x02, 0x00})}))}));
  ASSERT_TRUE(module);
  Store store;
  auto inst = *store.Instantiate(module, Linker());
  auto r = store.Call(inst->ExportedFunction("f"), {{Value::I32(65530), Value::I32(3)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<Trap>(r.error())->message, "out of bounds memory access");
}

TEST(Runtime, GrowPastTheCapFailsAndTheNextTrapSaysOutOfMemory) {
  // (memory 1) (func "grow" (param i32) (result i32) local.get 0 memory.grow)
  // (func "crash" unreachable)
  auto module = MustCompile(
      ModuleBytes({Section(1, Vec({FuncTypeBytes({kI32}, {kI32}), FuncTypeBytes({}, {})})),
                   Section(3, Vec({{0x00}, {0x01}})), Section(5, Vec({{0x00, 0x01}})),
                   Section(7, Vec({ExportFunc("grow", 0), ExportFunc("crash", 1)})),
                   Section(10, Vec({Body({}, {0x20, 0x00, 0x40, 0x00}), Body({}, {0x00})}))}));
  ASSERT_TRUE(module);
  Store store({.max_memory_pages = 3});
  auto inst = *store.Instantiate(module, Linker());
  struct Case {
    int32_t delta, want;
  } cases[] = {{1, 1}, {1, 2}, {1, -1}, {0, 3}};
  for (const Case& c : cases) {
    auto r = store.Call(inst->ExportedFunction("grow"), {{Value::I32(c.delta)}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)[0].i32(), c.want) << "grow by " << c.delta;
  }
  EXPECT_TRUE(store.memory_exhausted());
  auto r = store.Call(inst->ExportedFunction("crash"), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("out of memory"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(base::As<Trap>(r.error())->out_of_memory);

  // A memory the module wants larger than the cap is refused outright.
  auto big = MustCompile(ModuleBytes({Section(5, Vec({{0x00, 0x05}}))}));
  auto refused = store.Instantiate(big, Linker());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("out of memory"), std::string::npos);
}

TEST(Runtime, DeepRecursionTrapsWithCallStackExhausted) {
  // (func $f (export "f") call $f)
  auto module = MustCompile(
      ModuleBytes({kVoidType, Section(3, Vec({{0x00}})), Section(7, Vec({ExportFunc("f", 0)})),
                   Section(10, Vec({Body({}, {0x10, 0x00})}))}));
  ASSERT_TRUE(module);
  Store store;
  auto inst = *store.Instantiate(module, Linker());
  auto r = store.Call(inst->ExportedFunction("f"), {});
  ASSERT_FALSE(r);
  const Trap* trap = base::As<Trap>(r.error());
  ASSERT_TRUE(trap);
  EXPECT_EQ(trap->message, "call stack exhausted");
  EXPECT_EQ(trap->frames.size(), store.config().max_call_depth);
  // The store stays usable after the trap.
  r = store.Call(inst->ExportedFunction("f"), {});
  EXPECT_FALSE(r);
}

struct ExitRequest {
  int code;
};

TEST(Runtime, HostFunctionsSeeTheCallerAndCanTrap) {
  // (import "env" "peek" (func (param i32) (result i32)))
  // (import "env" "fail" (func))
  // (memory 1) (data (i32.const 8) "Q")
  // (func "peek" (result i32) i32.const 8 call 0)
  // (func "fail" call 1)
  auto module = MustCompile(
      ModuleBytes({Section(1, Vec({FuncTypeBytes({kI32}, {kI32}), FuncTypeBytes({}, {}),
                                   FuncTypeBytes({}, {kI32})})),
                   Section(2, Vec({Cat({Str("env"), Str("peek"), Bytes{0x00, 0x00}}),
                                   Cat({Str("env"), Str("fail"), Bytes{0x00, 0x01}})})),
                   Section(3, Vec({{0x02}, {0x01}})), Section(5, Vec({{0x00, 0x01}})),
                   Section(7, Vec({ExportFunc("peek", 2), ExportFunc("fail", 3)})),
                   Section(10, Vec({Body({}, {0x41, 0x08, 0x10, 0x00}), Body({}, {0x10, 0x01})})),
                   Section(11, Vec({Cat({Bytes{0x00, 0x41, 0x08, 0x0B}, Str("Q")})}))}));
  ASSERT_TRUE(module);
  Store store;
  Linker linker;
  int context = 41;
  linker.Define("env", "peek",
                Extern::Of(store.AddHostFunction(
                    {{ValType::kI32}, {ValType::kI32}},
                    [](Caller& caller, std::span<const Value> args, std::span<Value> results) {
                      auto mem = caller.MemoryBytes();
                      results[0] =
                          Value::I32(mem[args[0].i32()] + *static_cast<int*>(caller.context()));
                      return base::Ok();
                    })));
  linker.Define("env", "fail",
                Extern::Of(store.AddHostFunction(
                    {}, [](Caller&, std::span<const Value>, std::span<Value>) -> base::Status {
                      return base::Fail(base::Error::WithPayload(ExitRequest{3}, "host says no"));
                    })));
  auto inst = store.Instantiate(module, linker);
  ASSERT_TRUE(inst) << inst.error().Message();
  auto r = store.Call((*inst)->ExportedFunction("peek"), {}, {.context = &context});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)[0].i32(), 'Q' + 41);

  r = store.Call((*inst)->ExportedFunction("fail"), {});
  ASSERT_FALSE(r);
  const Trap* trap = base::As<Trap>(r.error());
  ASSERT_TRUE(trap);
  EXPECT_EQ(trap->message, "host says no");
  ASSERT_EQ(trap->frames.size(), 1u);
  EXPECT_EQ(trap->frames[0].func_index, 3u);
  // The host's own typed error stays recoverable through the trap.
  EXPECT_NE(base::As<ExitRequest>(r.error()), nullptr);
  EXPECT_EQ(base::As<ExitRequest>(r.error())->code, 3);
}

TEST(Runtime, ATrapInANestedCallLeavesTheStoreWhole) {
  // (import "env" "reenter" (func)) (func "outer" call 0) (func "crash" unreachable)
  // (func $f (export "f") call $f)
  auto module = MustCompile(ModuleBytes(
      {kVoidType, Section(2, Vec({Cat({Str("env"), Str("reenter"), Bytes{0x00, 0x00}})})),
       Section(3, Vec({{0x00}, {0x00}, {0x00}})),
       Section(7, Vec({ExportFunc("outer", 1), ExportFunc("crash", 2), ExportFunc("f", 3)})),
       Section(10, Vec({Body({}, {0x10, 0x00}), Body({}, {0x00}), Body({}, {0x10, 0x03})}))}));
  ASSERT_TRUE(module);
  Store store({.max_call_depth = 300});
  Instance* inst = nullptr;
  Linker linker;
  linker.Define("env", "reenter",
                Extern::Of(store.AddHostFunction(
                    {}, [&](Caller&, std::span<const Value>, std::span<Value>) -> base::Status {
                      auto r = store.Call(inst->ExportedFunction("crash"), {});
                      if (!r) return base::Fail(r.error());
                      return base::Ok();
                    })));
  inst = *store.Instantiate(module, linker);
  for (int i = 0; i < 3; ++i) {
    auto r = store.Call(inst->ExportedFunction("outer"), {});
    ASSERT_FALSE(r);
    const Trap* trap = base::As<Trap>(r.error());
    ASSERT_TRUE(trap);
    EXPECT_EQ(trap->message, "unreachable");
  }
  // The full call depth is still there.
  auto r = store.Call(inst->ExportedFunction("f"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<Trap>(r.error())->frames.size(), 300u);
}

TEST(Runtime, TrapFramesCarryNamesFromTheNameSection) {
  // (func $outer (export "run") call $inner) (func $inner unreachable), named
  // in a name section; a malformed names subsection after it is ignored.
  Bytes names = Cat({Str("name"), Bytes{0x01},
                     Uleb(Vec({Cat({Uleb(0), Str("outer")}), Cat({Uleb(1), Str("inner")})}).size()),
                     Vec({Cat({Uleb(0), Str("outer")}), Cat({Uleb(1), Str("inner")})}),
                     Bytes{0x02, 0x05, 0xFF}});
  auto module = MustCompile(ModuleBytes(
      {kVoidType, Section(3, Vec({{0x00}, {0x00}})), Section(7, Vec({ExportFunc("run", 0)})),
       Section(10, Vec({Body({}, {0x10, 0x01}), Body({}, {0x00})})), Section(0, names)}));
  ASSERT_TRUE(module);
  Store store;
  auto inst = *store.Instantiate(module, Linker());
  auto r = store.Call(inst->ExportedFunction("run"), {});
  ASSERT_FALSE(r);
  const Trap* trap = base::As<Trap>(r.error());
  ASSERT_TRUE(trap);
  EXPECT_EQ(r.error().Message(), "unreachable");
  EXPECT_EQ(FormatTrace(*trap), "wasm stack trace:\n  0: func[1] <inner>\n  1: func[0] <outer>");
}

TEST(Runtime, StartAndInitializeRunOnce) {
  // (import "env" "tick" (func)) (func $s call 0) (start $s)
  // (func (export "_initialize") call 0)
  auto module = MustCompile(ModuleBytes(
      {kVoidType, Section(2, Vec({Cat({Str("env"), Str("tick"), Bytes{0x00, 0x00}})})),
       Section(3, Vec({{0x00}, {0x00}})), Section(7, Vec({ExportFunc("_initialize", 2)})),
       Section(8, Uleb(1)), Section(10, Vec({Body({}, {0x10, 0x00}), Body({}, {0x10, 0x00})}))}));
  ASSERT_TRUE(module);
  Store store;
  int ticks = 0;
  Linker linker;
  linker.Define(
      "env", "tick",
      Extern::Of(store.AddHostFunction({}, [&](Caller&, std::span<const Value>, std::span<Value>) {
        ++ticks;
        return base::Ok();
      })));
  auto inst = store.Instantiate(module, linker);
  ASSERT_TRUE(inst) << inst.error().Message();
  EXPECT_EQ(ticks, 1);
  ASSERT_TRUE(store.RunInitialize(**inst));
  EXPECT_EQ(ticks, 2);
}

TEST(Runtime, LinkErrorsNameTheImport) {
  auto module = MustCompile(
      ModuleBytes({kVoidType, Section(2, Vec({Cat({Str("env"), Str("f"), Bytes{0x00, 0x00}})}))}));
  ASSERT_TRUE(module);
  Store store;
  auto r = store.Instantiate(module, Linker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown import: env.f");
  Linker wrong;
  wrong.Define("env", "f", Extern::Of(store.AddGlobal({ValType::kI32, false}, Value::I32(1))));
  r = store.Instantiate(module, wrong);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("incompatible import type"), std::string::npos);
}

// (func "fib" (param i32) (result i32)) computed recursively.
Bytes FibModule() {
  return ModuleBytes(
      {Section(1, Vec({FuncTypeBytes({kI32}, {kI32})})), Section(3, Vec({{0x00}})),
       Section(7, Vec({ExportFunc("fib", 0)})),
       Section(10, Vec({Body({}, {0x20, 0x00, 0x41, 0x02, 0x48, 0x04, 0x7F, 0x20, 0x00,
                                  0x05, 0x20, 0x00, 0x41, 0x01, 0x6B, 0x10, 0x00, 0x20,
                                  0x00, 0x41, 0x02, 0x6B, 0x10, 0x00, 0x6A, 0x0B})}))});
}

TEST(Runtime, ConcurrentInstancesOfOneModule) {
  auto module = MustCompile(FibModule());
  ASSERT_TRUE(module);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      Store store;
      auto inst = store.Instantiate(module, Linker());
      if (!inst) return;
      auto r = store.Call((*inst)->ExportedFunction("fib"), {{Value::I32(15 + t % 2)}});
      if (r && (*r)[0].i32() == (t % 2 ? 987 : 610)) ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 6);
}

}  // namespace
}  // namespace wasm
