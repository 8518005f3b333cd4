#include "trace/pointer/report.h"

namespace qb::trace::pointer {

Result& Finder(Report& report, std::string_view name) {
  auto it = report.find(name);
  if (it == report.end()) it = report.emplace(std::string(name), Result{}).first;
  return it->second;
}

void Skip(Result& result, std::string_view reason, int64_t count) {
  if (count == 0) return;
  auto it = result.skipped.find(reason);
  if (it == result.skipped.end()) {
    result.skipped.emplace(std::string(reason), count);
  } else {
    it->second += count;
  }
}

}  // namespace qb::trace::pointer
