// The records the build-log readers share: one build as a reader found it,
// before the report folds it with the others. Internal to buildlog/.
//
//   std::vector<ParsedLog> logs = TRY(ParseText(in, TextKind::kMSBuild, limits));
//   ParsedLog one = TRY(ParseBinlog(in, limits, /*whole_input=*/true));
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/gotext.h"
#include "materials/buildlog/buildlog.h"

namespace qb::materials::buildlog {

struct ParsedLog {
  std::string source;
  std::string solution;
  std::string result;
  std::string format;
  Tool tool;
  std::vector<Diagnostic> diagnostics;
  std::optional<Counts> reported;
};

// Two diagnostics are the same one when severity, code, message, file and
// project (both without regard to case), line and column agree.
inline std::string DiagnosticKey(const Diagnostic& d) {
  std::string k;
  k.reserve(d.severity.size() + d.code.size() + d.message.size() + d.file.size() +
            d.project.size() + 48);
  for (const std::string* part : {&d.severity, &d.code, &d.message}) {
    k += *part;
    k += '\0';
  }
  k += base::AsciiLower(d.file);
  k += '\0';
  k += base::AsciiLower(d.project);
  k += '\0';
  k += std::to_string(d.line);
  k += ',';
  k += std::to_string(d.column);
  return k;
}

// What a distinct diagnostic takes in a DiagnosticList: its key's texts
// twice (the record and the index) and the record and index node.
inline int64_t KeptBytes(size_t key_size) {
  return static_cast<int64_t>(2 * key_size + sizeof(Diagnostic) + 64);
}

// Diagnostics as read, repeats kept as a count on the first one, so that a
// long log holds each distinct diagnostic once.
class DiagnosticList {
 public:
  // The bytes a new distinct diagnostic takes here (KeptBytes), 0 for a
  // repeat.
  int64_t Add(Diagnostic d) {
    std::string key = DiagnosticKey(d);
    const int64_t bytes = KeptBytes(key.size());
    auto [it, fresh] = index_.emplace(std::move(key), items_.size());
    if (!fresh) {
      items_[it->second].occurrences += 1;
      return 0;
    }
    d.occurrences = 1;
    items_.push_back(std::move(d));
    return bytes;
  }
  bool empty() const { return items_.empty(); }
  std::vector<Diagnostic> Take() {
    index_.clear();
    return std::move(items_);
  }

 private:
  std::vector<Diagnostic> items_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace qb::materials::buildlog
