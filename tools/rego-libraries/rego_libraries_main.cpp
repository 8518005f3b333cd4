// rego-libraries: runs a published policy library's own tests through the
// Rego engine, as the library's CI runs them: every `test_*` rule of the
// modules loaded together must be true.
//
//   rego-libraries [--rego-version v0|v1] [--each] [--data FILE] [--bundle DIR]
//                  [--tool-builtin NAME/ARITY] [--known FILE] [--skip-missing] [-v] DIR...
//
// --each          every folder below the DIRs that holds .rego files is a set
//                 of its own; otherwise all of them are loaded together
// --data FILE     a YAML or JSON document whose top-level keys are at `data`
// --bundle DIR    every data.json / data.yaml below DIR is data at its
//                 folder's path relative to DIR
// --tool-builtin  a built-in only the library's own tool defines: a test
//                 that calls it is counted apart
// --known FILE    tests known to fail, one `data.pkg.test_x` a line, a tab,
//                 then why
// --query Q       evaluates Q with the modules and data and prints its
//                 values instead of running the tests
//
// Prints one line per failing test and, last, "N passed, N failed, N need
// the library's tool (names), N known".
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rego/builtins.h"
#include "rego/json.h"
#include "rego/policy.h"
#include "rego/yaml_value.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  rego::RegoVersion version = rego::RegoVersion::kV1;
  rego::Value data = rego::Value::Object({});
  std::map<std::string, std::string> known;
  bool verbose = false;
  std::string query;  // evaluated and printed instead of the tests
};

struct Counts {
  int passed = 0, failed = 0, tool = 0, known = 0;
  std::set<std::string> tool_builtins;
};

// The tool built-in a test called, if any: set by the stand-ins.
thread_local std::string g_tool_called;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `v` merged into `into` at `path`: objects merge key by key, anything else
// replaces.
rego::Value MergeAt(const rego::Value& into, std::span<const std::string> path,
                    const rego::Value& v) {
  if (path.empty()) {
    if (!into.Is(rego::Kind::kObject) || !v.Is(rego::Kind::kObject)) return v;
    rego::Value out = into;
    for (const auto& [k, fv] : v.Fields())
      out = MergeAt(out, std::vector<std::string>{k.AsString()}, fv);
    return out;
  }
  std::vector<rego::Field> fields;
  if (into.Is(rego::Kind::kObject)) fields = rego::CopyOf(into.Fields());
  rego::Value key = rego::Value::Str(path[0]);
  rego::Value child = into.Is(rego::Kind::kObject) ? into.Get(key) : rego::Value();
  rego::Value merged = MergeAt(child ? child : rego::Value::Object({}), path.subspan(1), v);
  std::erase_if(fields, [&](const rego::Field& f) { return f.first == key; });
  fields.emplace_back(key, merged);
  return rego::Value::Object(std::move(fields));
}

base::Result<rego::Value> ReadDocument(const fs::path& p) {
  std::string text = ReadFile(p);
  if (p.extension() == ".json") {
    if (auto v = rego::ParseJson(text)) return v;
    // Some fixtures hold several JSON values in a row; the loader the
    // libraries' CI ran with read the first one.
    try {
      std::istringstream in(text);
      nlohmann::json first;
      in >> first;
      return rego::ParseJson(first.dump());
    } catch (const std::exception& e) {
      return base::Fail(base::Error::New(e.what()));
    }
  }
  try {
    return rego::YamlToValue(YAML::Load(text));
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

std::vector<fs::path> RegoFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".rego") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The path a query names a rule by: data.a["b-c"].test_x.
std::string QueryPath(const std::vector<std::string>& package, const std::string& name) {
  std::string out = "data";
  for (const auto& s : package) {
    bool plain = !s.empty() && !std::isdigit(static_cast<unsigned char>(s[0]));
    for (char c : s)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
    if (plain) {
      out += "." + s;
    } else {
      out += "[";
      rego::QuoteString(s, &out);
      out += "]";
    }
  }
  return out + "." + name;
}

std::string RunTest(const rego::Policy& pol, const std::string& query, const Options& o) {
  rego::EvalOptions eo;
  eo.data = o.data;
  eo.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto rows = pol.Query(query, eo);
  if (!rows) return "error: " + rows.error().Message();
  if (rows->empty()) return "undefined";
  const rego::Value& v = rows->at(0).expressions.at(0).value;
  return v.IsTrue() ? "" : "gives " + v.ToString();
}

void RunSet(const std::string& name, const std::vector<fs::path>& files, const Options& o,
            Counts* n) {
  std::vector<rego::Module> modules;
  rego::ParseOptions po;
  po.version = o.version;
  for (const auto& f : files) {
    auto m = rego::ParseModule(f.string(), ReadFile(f), po);
    if (!m) {
      std::cout << "FAIL " << name << ": " << m.error().Message() << "\n";
      ++n->failed;
      return;
    }
    modules.push_back(std::move(*m));
  }
  std::vector<std::string> tests;
  std::set<std::string> seen;
  for (const auto& m : modules)
    for (const auto& r : m.rules) {
      const std::string& rn = r->head.name;
      if (rn.rfind("test_", 0) != 0 || !r->head.ref.empty() || !r->head.args.empty()) continue;
      std::string q = QueryPath(m.package, rn);
      if (seen.insert(q).second) tests.push_back(q);
    }
  auto pol = rego::Policy::Compile(std::move(modules));
  if (pol && !o.query.empty()) {
    rego::EvalOptions eo;
    eo.data = o.data;
    auto rows = (*pol)->Query(o.query, eo);
    if (!rows) {
      std::cout << "error: " << rows.error().Message() << "\n";
      ++n->failed;
      return;
    }
    for (const auto& r : *rows) {
      for (const auto& [var, v] : r.bindings) std::cout << var << " = " << v.ToString() << "\n";
      if (r.bindings.empty())
        for (const auto& e : r.expressions) std::cout << e.value.ToString() << "\n";
    }
    return;
  }
  if (!pol) {
    // Every test of the set fails with it.
    std::cout << "FAIL " << name << " (" << tests.size() << " tests): " << pol.error().Message()
              << "\n";
    n->failed += int(tests.size());
    return;
  }
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < tests.size();) {
      g_tool_called.clear();
      std::string why = RunTest(**pol, tests[i], o);
      std::lock_guard lock(mu);
      auto known = o.known.find(tests[i]);
      if (!g_tool_called.empty()) {
        ++n->tool;
        n->tool_builtins.insert(g_tool_called);
      } else if (known != o.known.end()) {
        ++n->known;
        if (why.empty()) std::cout << "PASS of a known failure " << tests[i] << "\n";
      } else if (why.empty()) {
        ++n->passed;
        if (o.verbose) std::cout << "ok   " << tests[i] << "\n";
      } else {
        ++n->failed;
        std::cout << "FAIL " << tests[i] << " (" << name << "): " << why << "\n";
      }
    }
  };
  std::vector<std::thread> threads;
  unsigned t = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < t; ++i) threads.emplace_back(work);
  for (auto& th : threads) th.join();
}

// A stand-in for a built-in of the library's own tool: it records the call
// and has no result.
void RegisterToolBuiltin(const std::string& spec) {
  size_t slash = spec.rfind('/');
  rego::BuiltinDecl d;
  d.name = spec.substr(0, slash);
  int arity = slash == std::string::npos ? 1 : std::stoi(spec.substr(slash + 1));
  d.args.assign(size_t(arity), "any");
  rego::BuiltinRegistry::Global().Register(
      d,
      [name = d.name](rego::BuiltinContext&,
                      std::span<const rego::Value>) -> base::Result<rego::Value> {
        g_tool_called = name;
        return rego::Value();
      });
}

std::map<std::string, std::string> LoadKnown(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<fs::path> dirs;
  bool each = false, skip_missing = false;
  auto fail = [](const std::string& msg) {
    std::cerr << msg << "\n";
    return 2;
  };
  std::vector<std::pair<std::string, std::string>> data_args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--rego-version" && has_value) {
      std::string v = argv[++i];
      if (v != "v0" && v != "v1") return fail("unknown rego version " + v);
      o.version = v == "v0" ? rego::RegoVersion::kV0 : rego::RegoVersion::kV1;
    } else if ((a == "--data" || a == "--bundle") && has_value) {
      data_args.emplace_back(a, argv[++i]);
    } else if (a == "--tool-builtin" && has_value) {
      RegisterToolBuiltin(argv[++i]);
    } else if (a == "--known" && has_value) {
      o.known = LoadKnown(argv[++i]);
    } else if (a == "--query" && has_value) {
      o.query = argv[++i];
    } else if (a == "--each") {
      each = true;
    } else if (a == "--skip-missing") {
      skip_missing = true;
    } else if (a == "-v") {
      o.verbose = true;
    } else {
      dirs.emplace_back(a);
    }
  }
  for (const auto& d : dirs)
    if (!fs::is_directory(d)) {
      if (!skip_missing) return fail(d.string() + ": not found");
      std::cout << "library folder " << d.string() << " not found: skipped\n";
      return 77;
    }
  for (const auto& [kind, path] : data_args) {
    if (kind == "--data") {
      auto v = ReadDocument(path);
      if (!v) return fail("read " + path + ": " + v.error().Message());
      o.data = MergeAt(o.data, {}, *v);
      continue;
    }
    std::vector<fs::path> docs;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
      auto file = e.path().filename();
      if (e.is_regular_file() && (file == "data.json" || file == "data.yaml"))
        docs.push_back(e.path());
    }
    std::sort(docs.begin(), docs.end());
    for (const auto& doc : docs) {
      auto v = ReadDocument(doc);
      if (!v) return fail("read " + doc.string() + ": " + v.error().Message());
      std::vector<std::string> at;
      for (const auto& seg : fs::relative(doc.parent_path(), path))
        if (seg != ".") at.push_back(seg.string());
      o.data = MergeAt(o.data, at, *v);
    }
  }
  Counts n;
  if (each) {
    std::map<fs::path, std::vector<fs::path>> sets;
    for (const auto& d : dirs)
      for (const auto& f : RegoFiles(d)) sets[f.parent_path()].push_back(f);
    for (const auto& [dir, files] : sets) RunSet(dir.string(), files, o, &n);
  } else {
    // A folder named twice, or inside another one named, is loaded once.
    std::set<fs::path> files;
    for (const auto& d : dirs)
      for (const auto& f : RegoFiles(d)) files.insert(fs::weakly_canonical(f));
    RunSet("all", {files.begin(), files.end()}, o, &n);
  }
  std::cout << n.passed << " passed, " << n.failed << " failed, " << n.tool
            << " need the library's tool";
  if (!n.tool_builtins.empty()) {
    std::string names;
    for (const auto& b : n.tool_builtins) names += (names.empty() ? "" : ", ") + b;
    std::cout << " (" << names << ")";
  }
  std::cout << ", " << n.known << " known\n";
  return n.failed ? 1 : 0;
}
