// wasm-spectest: runs WebAssembly script tests against lib/wasm.
//
//   wasm-spectest [--skip FILE] [--convert DIR] [--skip-missing] [--per-file] PATH...
//
// A PATH is a JSON command file as wast2json writes it (module files are
// found beside it), or, with --convert, a .wast file or a folder of them,
// converted with wast2json into DIR first. Prints one line per failing
// command, the count of text-format commands not run, and last
// "N passed, N failed, N skipped" (with --per-file, also that line for every
// file as it ends). The skip file lists commands as
// "file.wast:line", a tab, then the reason.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "wasm/wasm.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Replays JSON command files against the WebAssembly library and tallies the outcomes. main
// gathers the inputs, turns .wast files into JSON, and hands one path at a time to a Runner, which
// shares main's Counts by reference. For each file, RunFile builds a new store and a linker filled
// with the "spectest" imports, then dispatches the commands in file order. Order matters, because
// module and register commands change the current instance, the named instances and the linker
// that later commands use. Results are compared with the JSON by MatchResult, and the final
// failure count decides the exit status.
struct Counts {
  int passed = 0, failed = 0, skipped = 0, text = 0;
};

// The "spectest" module that the scripts import from.
class SpecTestHost {
 public:
  explicit SpecTestHost(wasm::Store& store) {
    using enum wasm::ValType;
    // The print functions drop their arguments and succeed; scripts only need imports with these
    // signatures to link and be callable.
    auto print = [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value>) {
      return base::Ok();
    };
    auto fn = [&](const char* name, std::vector<wasm::ValType> params) {
      linker_.Define("spectest", name,
                     wasm::Extern::Of(store.AddHostFunction({params, {}}, print, name)));
    };
    fn("print", {});
    fn("print_i32", {kI32});
    fn("print_i64", {kI64});
    fn("print_f32", {kF32});
    fn("print_f64", {kF64});
    fn("print_i32_f32", {kI32, kF32});
    fn("print_f64_f64", {kF64, kF64});
    auto global = [&](const char* name, wasm::Value v) {
      linker_.Define("spectest", name, wasm::Extern::Of(store.AddGlobal({v.type, false}, v)));
    };
    global("global_i32", wasm::Value::I32(666));
    global("global_i64", wasm::Value::I64(666));
    global("global_f32", wasm::Value::F32(666.6f));
    global("global_f64", wasm::Value::F64(666.6));
    // Under the WebAssembly import rules the limits decide what links: a script asking for a table
    // of at least 10 elements fits, one asking for at least 11 does not. Changing these numbers,
    // or the memory's 1 and 2 below, changes the outcome of link tests.
    auto table = store.AddTable({kFuncRef, {10, 20}}, wasm::Value::Null(kFuncRef));
    linker_.Define("spectest", "table", wasm::Extern::Of(*table));
    auto memory = store.AddMemory({1, 2});
    linker_.Define("spectest", "memory", wasm::Extern::Of(*memory));
  }
  // Returned by reference so that register commands add their modules to the same linker that
  // holds "spectest". The host must outlive whoever keeps the reference.
  wasm::Linker& linker() { return linker_; }

 private:
  wasm::Linker linker_;
};

// An unknown name gives nullopt, which ParseValue passes on and MatchResult treats as a mismatch.
// "either" is not a value type, so RunCommand has to unpack it before it calls MatchResult.
std::optional<wasm::ValType> ParseType(const std::string& t) {
  using enum wasm::ValType;
  if (t == "i32") return kI32;
  if (t == "i64") return kI64;
  if (t == "f32") return kF32;
  if (t == "f64") return kF64;
  if (t == "v128") return kV128;
  if (t == "funcref") return kFuncRef;
  if (t == "externref") return kExternRef;
  return std::nullopt;
}

// An argument value; v128 lanes are packed into the two halves.
std::optional<wasm::Value> ParseValue(const json& j) {
  auto type = ParseType(j.value("type", ""));
  if (!type) return std::nullopt;
  wasm::Value v{*type, 0, 0};
  if (*type == wasm::ValType::kV128) {
    std::string lane = j.value("lane_type", "");
    int bits = lane == "i8" ? 8 : lane == "i16" ? 16 : (lane == "i32" || lane == "f32") ? 32 : 64;
    const json& lanes = j["value"];
    for (size_t i = 0; i < lanes.size(); ++i) {
      uint64_t x = std::stoull(lanes[i].get<std::string>());
      // Lane 0 goes in the lowest bits. For i16, lane 5 starts at bit 80, so it lands in hi
      // shifted left by 16.
      size_t bit = i * bits;
      // Shifting a 64-bit value by 64 is undefined in C++, so full-width lanes get their mask
      // spelled out.
      uint64_t mask = bits == 64 ? ~0ull : ((1ull << bits) - 1);
      if (bit < 64)
        v.lo |= (x & mask) << bit;
      else
        v.hi |= (x & mask) << (bit - 64);
    }
    return v;
  }
  std::string s = j["value"].get<std::string>();
  if (wasm::IsRef(*type)) {
    if (s == "null") return v;
    // References are stored one higher than their number, which keeps 0 free for null: externref
    // "0" becomes lo = 1. ShowValue subtracts the one again when printing.
    v.lo = std::stoull(s) + 1;
    return v;
  }
  // Numbers arrive as unsigned decimal text, floats included, which are written as their bit
  // pattern: f32 1.0 is "1065353216", that is 0x3F800000.
  v.lo = std::stoull(s);
  return v;
}

// Compares bit patterns instead of float values, so +0 and -0 differ and NaNs can be told apart.
// Both NaN forms ignore the sign. For f32, 0xFFC00000 is canonical; 0x7FC00001 is only arithmetic,
// as it has the quiet bit plus further payload; 0x7FA00000 is neither, since its quiet bit is
// clear.
bool MatchFloat(const std::string& want, uint64_t bits, bool f32) {
  uint64_t exp_quiet = f32 ? 0x7FC00000u : 0x7FF8000000000000ull;
  uint64_t abs = bits & (f32 ? 0x7FFFFFFFu : 0x7FFFFFFFFFFFFFFFull);
  if (want == "nan:canonical") return abs == exp_quiet;
  if (want == "nan:arithmetic") return (abs & exp_quiet) == exp_quiet;
  return bits == std::stoull(want);
}

std::string ShowValue(const wasm::Value& v) {
  switch (v.type) {
    case wasm::ValType::kFuncRef:
    case wasm::ValType::kExternRef:
      return v.IsNull() ? fmt::format("{} null", wasm::ValTypeName(v.type))
                        : fmt::format("{} {}", wasm::ValTypeName(v.type), v.lo - 1);
    default:
      return fmt::format("{} {:#x}", wasm::ValTypeName(v.type), v.lo);
  }
}

// The types must agree before the payload is looked at. Malformed numbers make std::stoull throw,
// which RunFile catches and reports as a failure of that one command.
bool MatchResult(const json& want, const wasm::Value& got) {
  auto type = ParseType(want.value("type", ""));
  if (!type || *type != got.type) return false;
  using enum wasm::ValType;
  switch (*type) {
    case kI32:
      return static_cast<uint32_t>(got.lo) == std::stoull(want["value"].get<std::string>());
    case kI64:
      return got.lo == std::stoull(want["value"].get<std::string>());
    case kF32:
      return MatchFloat(want["value"].get<std::string>(), got.lo & 0xFFFFFFFFu, true);
    case kF64:
      return MatchFloat(want["value"].get<std::string>(), got.lo, false);
    case kFuncRef:
    case kExternRef: {
      // Without a "value" the script asks only for the type, so null and non-null references both
      // match.
      if (!want.contains("value")) return true;
      std::string s = want["value"].get<std::string>();
      if (s == "null") return got.IsNull();
      // A function reference has no number a script could predict, so being non-null is enough.
      if (*type == kFuncRef) return !got.IsNull();
      return !got.IsNull() && got.ExternValue() == std::stoull(s);
    }
    case kV128: {
      std::string lane = want.value("lane_type", "");
      int bits = lane == "i8" ? 8 : lane == "i16" ? 16 : (lane == "i32" || lane == "f32") ? 32 : 64;
      const json& lanes = want["value"];
      // Compared lane by lane rather than as two 64-bit halves, because a single float lane may
      // ask for a NaN class instead of exact bits.
      for (size_t i = 0; i < lanes.size(); ++i) {
        size_t bit = i * bits;
        uint64_t word = bit < 64 ? got.lo : got.hi;
        uint64_t mask = bits == 64 ? ~0ull : ((1ull << bits) - 1);
        // Inverse of the packing in ParseValue: i16 lane 5 starts at bit 80, so it is read from hi
        // after a right shift by 80 % 64 = 16.
        uint64_t x = (word >> (bit % 64)) & mask;
        std::string w = lanes[i].get<std::string>();
        if (lane == "f32" || lane == "f64") {
          if (!MatchFloat(w, x, lane == "f32")) return false;
        } else if (x != (std::stoull(w) & mask)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

// Runs command files one after another. It keeps a reference to the caller's Counts, which must
// outlive it, and carries nothing else from one file to the next.
class Runner {
 public:
  Runner(std::set<std::string> skips, Counts& counts, bool per_file)
      : skips_(std::move(skips)), counts_(counts), per_file_(per_file) {}

  void RunFile(const fs::path& json_path) {
    auto text = base::ReadFile(json_path);
    if (!text) {
      Fail(json_path.filename().string(), 0, text.error().Message());
      return;
    }
    // With exceptions switched off, a syntax error yields a discarded value, tested on the next
    // line.
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded()) {
      Fail(json_path.filename().string(), 0, "not a JSON command file");
      return;
    }
    // The script's bare file name labels the failures and forms the skip key, so skip entries read
    // "name.wast:12" even when the input is the JSON file.
    std::string source = fs::path(doc.value("source_filename", json_path.string())).filename();
    // A new store and linker for each file keep registered modules from leaking into the next
    // script. The store is declared first so that it is destroyed after the host and the state
    // that refer to it.
    wasm::Store store;
    SpecTestHost host(store);
    State st{store, host.linker(), json_path.parent_path(), source};
    // The counts run across all files, so the per-file line is the difference from this copy.
    Counts before = counts_;
    for (const json& cmd : doc["commands"]) {
      // A command of an unexpected shape fails alone instead of ending the run.
      try {
        RunCommand(st, cmd);
      } catch (const std::exception& e) {
        Fail(source, cmd.value("line", 0), std::string("bad command: ") + e.what());
      }
    }
    if (per_file_) {
      std::cout << source << ": " << counts_.passed - before.passed << " passed, "
                << counts_.failed - before.failed << " failed, " << counts_.skipped - before.skipped
                << " skipped\n";
    }
  }

 private:
  // What the commands of one file share. The references and raw instance pointers are borrowed, so
  // a State must not outlive the store and linker it was built from.
  struct State {
    wasm::Store& store;
    wasm::Linker& linker;
    fs::path dir;
    std::string source;
    // Target of actions that name no module; null until a module command succeeds.
    wasm::Instance* current = nullptr;
    std::map<std::string, wasm::Instance*> named;
  };

  void Fail(const std::string& source, int line, const std::string& why) {
    ++counts_.failed;
    std::cout << source << ":" << line << ": " << why << "\n";
  }

  base::Result<std::shared_ptr<const wasm::Module>> Load(State& st, const json& cmd) {
    auto bytes = base::ReadFile(st.dir / cmd.value("filename", ""));
    if (!bytes) return base::Fail(bytes.error());
    return wasm::Module::Compile(
        std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  }

  // Performs an invoke or a "get" and returns the result values. Lookup problems come back as
  // plain errors rather than traps, which lets assert_trap tell a missing export from a real trap.
  base::Result<std::vector<wasm::Value>> Act(State& st, const json& action) {
    wasm::Instance* inst = st.current;
    if (action.contains("module")) {
      auto it = st.named.find(action["module"].get<std::string>());
      if (it == st.named.end()) return base::Fail("unknown module");
      inst = it->second;
    }
    if (!inst) return base::Fail("no module instantiated");
    std::string field = action.value("field", "");
    auto ext = inst->Export(field);
    if (!ext) return base::Failf("no export {:?}", field);
    if (action.value("type", "") == "get") {
      if (!ext->global()) return base::Fail("export is not a global");
      // A global read is wrapped as a one-element list, so assert_return checks it just like a
      // call's results.
      return std::vector<wasm::Value>{ext->global()->Get()};
    }
    if (!ext->func()) return base::Fail("export is not a function");
    std::vector<wasm::Value> args;
    for (const json& a : action["args"]) {
      auto v = ParseValue(a);
      if (!v) return base::Fail("unsupported argument");
      args.push_back(*v);
    }
    return st.store.Call(ext->func(), args);
  }

  void RunCommand(State& st, const json& cmd) {
    std::string type = cmd.value("type", "");
    int line = cmd.value("line", 0);
    // Tested before the skip list, so a text-format command counts as text even if it is also
    // listed there.
    if (type == "assert_malformed" && cmd.value("module_type", "") == "text") {
      ++counts_.text;
      return;
    }
    if (skips_.count(fmt::format("{}:{}", st.source, line))) {
      ++counts_.skipped;
      return;
    }
    auto fail = [&](const std::string& why) { Fail(st.source, line, why); };
    auto pass = [&] { ++counts_.passed; };

    if (type == "module") {
      auto m = Load(st, cmd);
      if (!m) return fail(m.error().Message());
      auto inst = st.store.Instantiate(*m, st.linker);
      if (!inst) return fail(inst.error().Message());
      // Updated only after loading and instantiation have both succeeded.
      st.current = *inst;
      if (cmd.contains("name")) st.named[cmd["name"].get<std::string>()] = *inst;
      return pass();
    }
    if (type == "register") {
      wasm::Instance* inst = st.current;
      // A name not seen before inserts a null pointer here, which the next check turns into a
      // failure.
      if (cmd.contains("name")) inst = st.named[cmd["name"].get<std::string>()];
      if (!inst) return fail("register: no module");
      st.linker.DefineInstance(cmd.value("as", ""), *inst);
      return pass();
    }
    if (type == "action" || type == "assert_return") {
      auto r = Act(st, cmd["action"]);
      if (!r) return fail(r.error().Message());
      // A bare action only has to finish without an error; its results are not compared.
      if (type == "action") return pass();
      const json& want = cmd["expected"];
      // The sizes must be equal before the loop, which indexes both lists with the same i.
      if (want.size() != r->size()) return fail("result count differs");
      for (size_t i = 0; i < r->size(); ++i) {
        bool ok = false;
        if (want[i].value("type", "") == "either") {
          // One matching alternative is enough.
          for (const json& alt : want[i]["values"]) ok = ok || MatchResult(alt, (*r)[i]);
        } else {
          ok = MatchResult(want[i], (*r)[i]);
        }
        if (!ok)
          return fail(
              fmt::format("result {}: got {}, want {}", i, ShowValue((*r)[i]), want[i].dump()));
      }
      return pass();
    }
    if (type == "assert_trap" || type == "assert_exhaustion") {
      auto r = Act(st, cmd["action"]);
      if (r) return fail("expected a trap, got a result");
      const wasm::Trap* trap = base::As<wasm::Trap>(r.error());
      if (!trap) return fail("expected a trap: " + r.error().Message());
      std::string want = cmd.value("text", "");
      // rfind with position 0 is a starts-with test. It is tried both ways because either text may
      // be the longer one: a trap "uninitialized element" matches a wanted "uninitialized element
      // 2". An empty wanted text matches any trap.
      if (trap->message.rfind(want, 0) != 0 && want.rfind(trap->message, 0) != 0)
        return fail(fmt::format("trap {:?}, want {:?}", trap->message, want));
      return pass();
    }
    if (type == "assert_invalid" || type == "assert_malformed") {
      auto m = Load(st, cmd);
      // The wanted text is only quoted in the failure message, not compared with the error.
      if (m) return fail(fmt::format("module accepted, want {:?}", cmd.value("text", "")));
      return pass();
    }
    if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
      auto m = Load(st, cmd);
      if (!m) return fail(m.error().Message());
      auto inst = st.store.Instantiate(*m, st.linker);
      if (inst) return fail("module instantiated");
      // Both commands need the module to compile and then fail to instantiate; the kind of error
      // separates them. A trap, as from a start function, means uninstantiable, and any other
      // error counts as a link error.
      bool is_trap = base::As<wasm::Trap>(inst.error()) != nullptr;
      if (type == "assert_unlinkable" && is_trap) return fail("trapped, want a link error");
      if (type == "assert_uninstantiable" && !is_trap)
        return fail("link error, want a trap: " + inst.error().Message());
      return pass();
    }
    fail("unknown command " + type);
  }

  std::set<std::string> skips_;
  Counts& counts_;
  bool per_file_;
};

std::set<std::string> ReadSkips(const std::string& path) {
  std::set<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    // Without a tab, find returns npos and substr keeps the whole line, so the reason is optional.
    // The key must equal the "file:line" text that RunCommand builds.
    out.insert(line.substr(0, tab));
  }
  return out;
}

// Converts one .wast file into dir/<stem>/<stem>.json.
base::Result<fs::path> Convert(const fs::path& wast, const fs::path& dir) {
  // Each script gets its own folder, because wast2json writes the module files beside the JSON,
  // where Load looks for them.
  fs::path out = dir / wast.stem();
  std::error_code ec;
  fs::create_directories(out, ec);
  fs::path json_path = out / (wast.stem().string() + ".json");
  // TRY returns early if the process could not be run; a run that ends with a nonzero status is
  // handled separately below.
  auto r = TRY(base::RunProcess({.argv = {"wast2json", wast.string(), "-o", json_path.string()}}));
  if (r.exit_code != 0) return base::Failf("wast2json {}: {}", wast.string(), r.stderr_text);
  return json_path;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> skips;
  std::string convert_dir;
  bool skip_missing = false;
  bool per_file = false;
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--skip" && i + 1 < argc) {
      // A later --skip replaces the set instead of adding to it.
      skips = ReadSkips(argv[++i]);
    } else if (a == "--convert" && i + 1 < argc) {
      convert_dir = argv[++i];
    } else if (a == "--per-file") {
      per_file = true;
    } else if (a == "--skip-missing") {
      skip_missing = true;
    } else {
      paths.push_back(a);
    }
  }
  std::vector<fs::path> inputs;
  for (const fs::path& p : paths) {
    if (!fs::exists(p)) {
      if (skip_missing) {
        std::cout << p.string() << ": not found, skipped\n";
        // Status 77 reports a skipped run, distinct from 1 for failed commands and 2 for bad
        // usage. The first missing path ends the program before any test has run.
        return 77;
      }
      std::cerr << p.string() << ": not found\n";
      return 2;
    }
    if (fs::is_directory(p)) {
      std::vector<fs::path> found;
      for (const auto& e : fs::directory_iterator(p))
        if (e.path().extension() == ".wast") found.push_back(e.path());
      // Directory iteration has no fixed order; sorting keeps the output comparable between runs.
      // Only .wast files directly inside the folder are taken.
      std::sort(found.begin(), found.end());
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else {
      inputs.push_back(p);
    }
  }
  bool need_convert = false;
  for (const fs::path& p : inputs) need_convert |= p.extension() == ".wast";
  if (need_convert) {
    if (convert_dir.empty()) {
      std::cerr << "wasm-spectest: .wast input needs --convert DIR\n";
      return 2;
    }
    if (base::LookPath("wast2json").empty()) {
      std::cout << "wast2json is not installed (package wabt): skipped\n";
      return 77;
    }
  }
  Counts counts;
  Runner runner(std::move(skips), counts, per_file);
  for (const fs::path& p : inputs) {
    fs::path json_path = p;
    if (p.extension() == ".wast") {
      auto converted = Convert(p, convert_dir);
      if (!converted) {
        std::cout << converted.error().Message() << "\n";
        // The runner never sees this file, so the failure is counted here, and the remaining
        // inputs still run.
        ++counts.failed;
        continue;
      }
      json_path = *converted;
    }
    runner.RunFile(json_path);
  }
  std::cout << counts.text << " text-format commands not counted\n";
  std::cout << counts.passed << " passed, " << counts.failed << " failed, " << counts.skipped
            << " skipped\n";
  return counts.failed == 0 ? 0 : 1;
}
