// Coverage and mutation-testing reports: JaCoCo, Cobertura and PIT XML read
// into records (shared with the policy input, which writes them as JSON),
// and the JACOCO_XML, COBERTURA_XML and PITEST_XML crafters, which store the
// file as it is once it reads as a report of their kind.
//
//   auto report = TRY(jacoco::Decode(bytes));
//   bool has_instructions = std::ranges::any_of(report.counters, ...);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

namespace jacoco {
struct Counter {
  std::string type;
  int64_t missed = 0;
  int64_t covered = 0;
};
struct Report {
  std::optional<std::vector<Counter>> counters;  // the root's own counters
};
base::Result<Report> Decode(std::string_view bytes);
base::Json ToJSON(const Report& r);
}  // namespace jacoco

namespace cobertura {
struct Line {
  int64_t number = 0;
  int64_t hits = 0;
  bool branch = false;
  std::string condition_coverage;
};
struct Method {
  std::string name, signature;
  double line_rate = 0, branch_rate = 0, complexity = 0;
  std::optional<std::vector<Line>> lines;
};
struct Class {
  std::string name, filename;
  double line_rate = 0, branch_rate = 0, complexity = 0;
  std::optional<std::vector<Method>> methods;
  std::optional<std::vector<Line>> lines;
};
struct Package {
  std::string name;
  double line_rate = 0, branch_rate = 0, complexity = 0;
  std::optional<std::vector<Class>> classes;
};
struct Coverage {
  double line_rate = 0, branch_rate = 0, complexity = 0;
  int64_t lines_covered = 0, lines_valid = 0, branches_covered = 0, branches_valid = 0;
  std::string version;
  int64_t timestamp = 0;
  std::optional<std::vector<std::string>> sources;
  std::optional<std::vector<Package>> packages;
};
base::Result<Coverage> Decode(std::string_view bytes);
// Rates that are NaN or infinite are written as null; absent lists as null.
base::Json ToJSON(const Coverage& c);
}  // namespace cobertura

namespace pitest {
struct Mutation {
  bool detected = false;
  std::string status;
  int64_t number_of_tests_run = 0;
  std::string source_file, mutated_class, mutated_method, method_description;
  int64_t line_number = 0;
  std::string mutator;
  std::optional<std::vector<int64_t>> indexes, blocks;
  std::string killing_test, killing_tests, succeeding_tests, covering_tests;
  std::string description;
};
struct Report {
  bool partial = false;
  std::optional<std::vector<Mutation>> mutations;
};
base::Result<Report> Decode(std::string_view bytes);
base::Json ToJSON(const Report& r);
}  // namespace pitest

// The largest report file the crafters read: its XML tree costs a few times
// the text.
inline constexpr int64_t kMaxCoverageReportBytes = int64_t(512) << 20;

// One crafter for the three kinds; the dispatcher builds it without a kind
// check. A file larger than `max_size` is refused before it is read.
class CoverageCrafter : public Craftable {
 public:
  enum class Format { kJacoco, kCobertura, kPitest };
  CoverageCrafter(Format format, CrafterCommon common, api::CASBackend backend,
                  int64_t max_size = kMaxCoverageReportBytes)
      : format_(format),
        common_(std::move(common)),
        backend_(std::move(backend)),
        max_size_(max_size) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  base::Status Check(std::string_view bytes) const;
  Format format_;
  CrafterCommon common_;
  api::CASBackend backend_;
  int64_t max_size_;
};

}  // namespace qb::materials
