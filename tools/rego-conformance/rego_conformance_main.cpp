// rego-conformance: runs YAML conformance cases against the Rego engine.
//
//   rego-conformance [--rego-version v0|v1] [--skip FILE] [--skip-missing] [--format] PATH...
//
// Prints one line per failing case and, last, "N passed, N failed, N skipped".
// The skip file lists case notes, one a line, each followed by a tab and the reason.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/gotext.h"
#include "rego/builtins.h"
#include "rego/format.h"
#include "rego/json.h"
#include "rego/policy.h"
#include "rego/yaml_value.h"

namespace fs = std::filesystem;

namespace {

struct Counts {
  int passed = 0, failed = 0, skipped = 0;
};

// A result value as the case files write it: sets as sorted arrays, object
// keys as strings.
rego::Value JsonForm(const rego::Value& v) {
  auto j = rego::ParseJson(v.ToJson());
  return j ? *j : rego::Value();
}

rego::Value SortedArray(const rego::Value& v) {
  if (!v.Is(rego::Kind::kArray)) return v;
  std::vector<rego::Value> items = rego::CopyOf(v.Items());
  std::sort(items.begin(), items.end());
  return rego::Value::Array(std::move(items));
}

// With --format every module is replaced by its formatted text first; the
// formatter must be idempotent and keep the meaning.
bool g_format = false;

std::string RunCase(const YAML::Node& c, rego::RegoVersion version) {
  std::vector<rego::Module> modules;
  rego::ParseOptions po;
  po.version = version;
  std::optional<base::Error> err;
  if (c["modules"]) {
    int i = 0;
    for (const auto& m : c["modules"]) {
      std::string name = "test-" + std::to_string(i++) + ".rego", text = m.as<std::string>();
      if (g_format) {
        if (auto parsed = rego::ParseModule(name, text, po)) {
          std::string once = rego::FormatModule(*parsed, text);
          auto again = rego::ParseModule(name, once, po);
          if (!again)
            return "formatted text does not parse: " + again.error().Message() + "\n" + once;
          std::string twice = rego::FormatModule(*again, once);
          if (twice != once) return "formatting is not idempotent:\n" + once + "----\n" + twice;
          text = once;
        }
      }
      auto mod = rego::ParseModule(name, text, po);
      if (!mod) {
        err = mod.error();
        break;
      }
      modules.push_back(std::move(*mod));
    }
  }
  rego::EvalOptions eo;
  if (c["data"]) eo.data = rego::YamlToValue(c["data"]);
  if (c["input"]) eo.input = rego::YamlToValue(c["input"]);
  if (c["input_term"]) {
    auto v = rego::ParseValueTerm(c["input_term"].as<std::string>());
    if (!v) return "bad input_term: " + v.error().Message();
    eo.input = *v;
  }
  eo.strict_builtin_errors = c["strict_error"] && c["strict_error"].as<bool>();
  std::vector<rego::QueryResult> rows;
  if (!err) {
    auto pol = rego::Policy::Compile(std::move(modules));
    if (!pol) {
      err = pol.error();
    } else {
      auto res = (*pol)->Query(c["query"].as<std::string>(), eo);
      if (!res)
        err = res.error();
      else
        rows = std::move(*res);
    }
  }
  bool want_err = c["want_error"] || c["want_error_code"];
  if (want_err) {
    if (!err) return "expected an error, got " + std::to_string(rows.size()) + " results";
    if (c["want_error_code"]) {
      std::string code = c["want_error_code"].as<std::string>();
      const rego::RegoError* re = rego::FirstRegoError(*err);
      if (!re || re->code != code) return "want code " + code + ", got: " + err->Message();
    }
    if (c["want_error"]) {
      std::string want = c["want_error"].as<std::string>();
      // Formatting moves code to other rows.
      bool names_row = want.find(".rego:") != std::string::npos;
      if (!(g_format && names_row) && err->Message().find(want) == std::string::npos)
        return "want error containing \"" + want + "\", got: " + err->Message();
    }
    return "";
  }
  if (err) return "unexpected error: " + err->Message();
  if (!c["want_result"]) return "";
  bool sort_bindings = c["sort_bindings"] && c["sort_bindings"].as<bool>();
  std::vector<rego::Value> want;
  for (const auto& row : c["want_result"]) want.push_back(rego::YamlToValue(row));
  std::vector<rego::Value> got;
  for (const auto& r : rows) {
    std::vector<rego::Field> fields;
    for (const auto& [name, v] : r.bindings) {
      rego::Value jv = JsonForm(v);
      fields.emplace_back(rego::Value::Str(name), sort_bindings ? SortedArray(jv) : jv);
    }
    got.push_back(rego::Value::Object(std::move(fields)));
  }
  // Some files spread one row's variables over several rows.
  if (got.size() == 1 && want.size() > 1) {
    std::vector<rego::Field> merged;
    std::set<std::string> keys;
    bool disjoint = true;
    for (const auto& w : want)
      for (const auto& [k, v] : w.Fields()) {
        if (!keys.insert(k.AsString()).second) disjoint = false;
        merged.emplace_back(k, v);
      }
    if (disjoint) want = {rego::Value::Object(std::move(merged))};
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  rego::Value w = rego::Value::Array(want), g = rego::Value::Array(got);
  if (!(w == g)) return "want " + w.ToString() + "\n    got  " + g.ToString();
  return "";
}

std::map<std::string, std::string> LoadSkips(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || (line[0] == '#' && line.find('\t') == std::string::npos)) continue;
    size_t tab = line.rfind('\t');
    std::string note = line.substr(0, tab);
    out[note] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return out;
}

}  // namespace

// The test-only built-in some cases call: sleeps for a Go duration.
void RegisterTestBuiltins() {
  rego::BuiltinDecl d;
  d.name = "test.sleep";
  d.args = {"string"};
  d.result = "null";
  d.nondeterministic = true;
  rego::BuiltinRegistry::Global().Register(
      d, [](rego::BuiltinContext&, std::span<const rego::Value> a) -> base::Result<rego::Value> {
        if (!a[0].Is(rego::Kind::kString))
          return base::Fail(rego::OperandTypeError(1, a[0], "string"));
        auto ns = base::ParseDuration(a[0].AsString());
        if (!ns) return base::Fail(ns.error());
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(*ns, std::chrono::seconds(5)));
        return rego::Value::Null();
      });
}

int main(int argc, char** argv) {
  RegisterTestBuiltins();
  rego::RegoVersion version = rego::RegoVersion::kV1;
  std::vector<std::string> paths;
  std::map<std::string, std::string> skips;
  bool skip_missing = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rego-version" && i + 1 < argc) {
      std::string v = argv[++i];
      if (v != "v0" && v != "v1") {
        std::cerr << "unknown rego version " << v << "\n";
        return 2;
      }
      version = v == "v0" ? rego::RegoVersion::kV0 : rego::RegoVersion::kV1;
    } else if (a == "--skip" && i + 1 < argc) {
      auto more = LoadSkips(argv[++i]);
      skips.insert(more.begin(), more.end());
    } else if (a == "--skip-missing") {
      skip_missing = true;
    } else if (a == "--format") {
      g_format = true;
    } else if (a == "-v") {
      verbose = true;
    } else {
      paths.push_back(a);
    }
  }
  std::vector<std::string> files;
  for (const auto& p : paths) {
    if (!fs::exists(p)) {
      if (skip_missing) {
        std::cout << "case folder " << p << " not found: skipped\n0 passed, 0 failed, 0 skipped\n";
        return 77;
      }
      std::cerr << p << ": not found\n";
      return 2;
    }
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file() &&
            (e.path().extension() == ".yaml" || e.path().extension() == ".yml"))
          files.push_back(e.path().string());
    } else {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  Counts n;
  for (const auto& file : files) {
    YAML::Node doc;
    try {
      doc = YAML::LoadFile(file);
    } catch (const std::exception& e) {
      std::cout << "FAIL " << file << ": cannot read: " << e.what() << "\n";
      ++n.failed;
      continue;
    }
    if (!doc["cases"]) continue;
    for (const auto& c : doc["cases"]) {
      std::string note = c["note"] ? c["note"].as<std::string>() : file;
      if ((c["skip"] && c["skip"].as<bool>()) || skips.count(note)) {
        ++n.skipped;
        continue;
      }
      std::string why;
      try {
        why = RunCase(c, version);
      } catch (const std::exception& e) {
        why = std::string("exception: ") + e.what();
      }
      if (why.empty()) {
        ++n.passed;
        if (verbose) std::cout << "ok   " << note << "\n";
      } else {
        ++n.failed;
        std::cout << "FAIL " << note << " (" << fs::path(file).filename().string() << "): " << why
                  << "\n";
      }
    }
  }
  std::cout << n.passed << " passed, " << n.failed << " failed, " << n.skipped << " skipped\n";
  return n.failed ? 1 : 0;
}
