#include "materials/junit/policy_input.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/json.h"
#include "materials/junit/junit.h"

namespace qb::materials::junit {

namespace {

// The deepest nesting of suites, counted without recursion: the JSON writer
// recurses, so a tree too deep for the input's reader is refused before it
// is written.
size_t SuiteDepth(std::span<const Suite> suites) {
  size_t deepest = 0;
  std::vector<std::pair<const Suite*, size_t>> stack;
  for (const auto& s : suites) stack.emplace_back(&s, 1);
  while (!stack.empty()) {
    auto [s, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& child : s->suites) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

base::Result<std::string> PolicyInputJSON(const std::string& path) {
  auto suites = Ingest(path);
  if (!suites) return base::Fail(base::Wrap("failed to ingest junit xml", suites.error()));
  // Each suite level is an object and its "suites" array.
  if (2 * SuiteDepth(*suites) + 1 > size_t(base::kMaxJSONDepth)) {
    return base::Fail(
        base::Wrap("failed to ingest junit xml",
                   base::Errorf("JSON document exceeds the maximum nesting depth of {}",
                                base::kMaxJSONDepth)));
  }
  // Reports are written with the invalid UTF-8 a tool may leave replaced.
  return SuitesJSON(*suites).dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace qb::materials::junit
