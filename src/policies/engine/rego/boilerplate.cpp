#include "policies/engine/rego/boilerplate.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include "rego/ast.h"
#include "rego/errors.h"

namespace qb::policies::engine::rego {

namespace {

struct Block {
  bool needed;
  const char* text;  // lines joined by line feeds, without the last one
};

bool Blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

base::Error SanitizeParseError(const base::Error& err) {
  const ::rego::RegoError* first = ::rego::FirstRegoError(err);
  if (!first) return base::Error::New("invalid policy");
  if (!first->loc.Known()) return base::Error::New(first->code);
  return base::Errorf("{} at line {}, column {}", first->code, first->loc.row, first->loc.col);
}

base::Result<std::string> InjectBoilerplate(std::string_view source, const std::string& file_name,
                                            InsertedRows* inserted) {
  if (source.empty()) return base::Fail("empty policy source");
  ::rego::ParseOptions po;
  po.version = ::rego::RegoVersion::kV1;
  auto mod = ::rego::ParseModule(file_name, source, po);
  if (!mod)
    return base::Fail(base::Wrapf(SanitizeParseError(mod.error()),
                                  "failed to parse policy (must have 'package' and 'import "
                                  "rego.v1'): {}"));

  std::set<std::string> defined, defaults;
  for (const auto& r : mod->rules) {
    defined.insert(r->head.name);
    if (r->is_default) defaults.insert(r->head.name);
  }
  auto has = [&](const char* n) { return defined.count(n) > 0; };
  bool complete = has("result");
  for (const char* n : {"skip_reason", "skipped", "ignore", "valid_input", "violations"})
    complete = complete && defaults.count(n) > 0;
  if (complete) return std::string(source);

  const Block blocks[] = {
      {!has("result"),
       "result := {\n"
       "    \"skipped\": skipped,\n"
       "    \"violations\": violations,\n"
       "    \"skip_reason\": skip_reason,\n"
       "    \"ignore\": ignore,\n"
       "}"},
      {!has("skip_reason"), "default skip_reason := \"\""},
      {!has("skip_reason"),
       "skip_reason := m if {\n"
       "    not valid_input\n"
       "    m := \"the file content is not recognized\"\n"
       "}"},
      {!has("valid_input"), "default valid_input := true"},
      {!has("skipped"), "default skipped := true"},
      {!has("skipped"), "skipped := false if valid_input"},
      {!has("ignore"), "default ignore := false"},
      {!has("violations"), "default violations := []"},
  };
  std::string rendering;
  for (const auto& b : blocks)
    if (b.needed) rendering += std::string(b.text) + "\n\n";
  if (rendering.empty()) return std::string(source);
  rendering.pop_back();  // the block ends with its empty line

  // After the header: an import written after rules stays below them.
  int first_rule = mod->rules.empty() ? INT_MAX : mod->rules.front()->loc.row;
  for (const auto& r : mod->rules) first_rule = std::min(first_rule, r->loc.row);
  int last = mod->package_loc.row;
  for (const auto& im : mod->imports)
    if (im.loc.row < first_rule) last = std::max(last, im.loc.row);
  if (last < 1) return base::Fail("failed to inject boilerplate: no package clause");

  std::vector<std::string> lines = SplitLines(source);
  size_t at = std::min<size_t>(static_cast<size_t>(last), lines.size());
  while (at < lines.size() && Blank(lines[at])) ++at;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), rendering);
  if (inserted) {
    inserted->after_row = static_cast<int>(at);
    inserted->count = static_cast<int>(std::count(rendering.begin(), rendering.end(), '\n')) + 1;
  }

  std::string out;
  out.reserve(source.size() + rendering.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace qb::policies::engine::rego
