// secret-scan: the secret scanner and the JSON redactor on files.
//
//   secret-scan [--rules FILE] FILE...   one JSON line per finding, then "N findings"
//   secret-scan --redact FILE            the redacted document on stdout, the report on stderr
//   secret-scan [--rules FILE] --list-rules
//
// Findings name the rule and the byte offsets of the secret in the file,
// never the secret itself. Exit 0; 2 when a file or the rules cannot be
// read; 1 when redaction fails.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "materials/redaction/redactor.h"
#include "materials/redaction/scanner.h"

namespace {

using namespace qb::materials::redaction;

constexpr const char* kUsage =
    "usage: secret-scan [--rules FILE] FILE...\n"
    "       secret-scan --redact FILE\n"
    "       secret-scan [--rules FILE] --list-rules\n";

int Fail(int code, const std::string& msg) {
  std::fprintf(stderr, "secret-scan: %s\n", msg.c_str());
  return code;
}

std::string Line(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int Redact(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return Fail(2, bytes.error().Message());
  auto scanner = DefaultScanner();
  if (!scanner) return Fail(1, scanner.error().Message());
  auto out =
      Redactor::New(*scanner, {WithAllowMarkers()}).Redact(base::Context::Background(), *bytes);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().Message().c_str());
    return 1;
  }
  std::fwrite(out->document.data(), 1, out->document.size(), stdout);
  const Report& r = out->report;
  nlohmann::json report = {{"replacements", r.replacements},
                           {"by_rule", r.by_rule},
                           {"unlocated", r.unlocated},
                           {"allowed", r.allowed},
                           {"passes", r.passes}};
  std::fprintf(stderr, "%s\n", Line(report).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string rules_path, redact_path;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--rules" || a == "--redact") && i + 1 < argc) {
      (a == "--rules" ? rules_path : redact_path) = argv[++i];
    } else if (a == "--list-rules") {
      list = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.starts_with("--")) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (!redact_path.empty()) return Redact(redact_path);

  std::string rules_text(EmbeddedRules());
  if (!rules_path.empty()) {
    auto text = base::ReadFile(rules_path);
    if (!text) return Fail(2, text.error().Message());
    rules_text = std::move(*text);
  }
  if (list) {
    auto set = secrets::RuleSet::Parse(rules_text);
    if (!set) return Fail(2, "loading the secret scanning rules: " + set.error().Message());
    for (const secrets::RuleInfo& r : set->Rules()) {
      std::printf("%s\t%s\n", r.id.c_str(), r.regex.c_str());
    }
    return 0;
  }
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto scanner = NewScannerWithRules(rules_text);
  if (!scanner) return Fail(2, scanner.error().Message());
  size_t total = 0;
  for (const std::string& path : files) {
    auto bytes = base::ReadFile(path);
    if (!bytes) return Fail(2, bytes.error().Message());
    auto found = (*scanner)->ScanLocated(base::Context::Background(), *bytes);
    if (!found) return Fail(2, found.error().Message());
    for (const LocatedFinding& f : *found) {
      nlohmann::json j = {{"file", path}, {"rule", f.rule_id}, {"start", f.start}, {"end", f.end}};
      std::printf("%s\n", Line(j).c_str());
    }
    total += found->size();
  }
  std::printf("%zu findings\n", total);
  return 0;
}
