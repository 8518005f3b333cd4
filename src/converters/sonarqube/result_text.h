// The text of the report's results, laid out as PrettyWriter lays out any
// document (two-space indentation, a member a line, empty lists as []), but
// from runs of constant text cut once for the results' depth: a large
// project's report holds hundreds of thousands of results of one shape, and
// the general writer's bookkeeping (open levels, separators, checks of
// constant keys) was most of their cost.
//
//   ResultText text(8);             // a result's "{" at column 8
//   text.Append(out, /*first=*/true, fields);
//   text.Close(out, count);         // "]" after `count` results
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "converters/sonarqube/client.h"

namespace qb::converters::sonarqube {

// What varies from one result to the next.
struct ResultFields {
  std::string_view rule_id;
  size_t rule_index = 0;
  std::string_view level;
  std::string_view message;
  // The artifact's path; empty: the result has no location.
  std::string_view path;
  int64_t line = 0;
  const TextRange* range = nullptr;
  std::span<const std::string> cwes;
  // The `properties` members, all texts, in order.
  std::span<const std::pair<std::string_view, const std::string*>> properties;
};

class ResultText {
 public:
  // `indent`: the column of a result's opening brace; the array holding the
  // results opens two columns to the left.
  explicit ResultText(size_t indent);
  // One result as an item of the results array; `first` leaves out the
  // separating comma.
  void Append(std::string& out, bool first, const ResultFields& f) const;
  // The end of the results array after `count` results.
  void Close(std::string& out, size_t count) const;

 private:
  // "\n" and the indentation of a line `depth` levels inside a result.
  std::string Line(size_t depth) const;
  // A member's key on a line of its own, after a comma unless `first`.
  std::string Key(size_t depth, std::string_view key, bool first = false) const;

  size_t indent_;
  std::string open_, rule_index_, level_, message_, locations_, no_location_;
  std::string location_, region_, range_start_, range_end_, range_start_column_, range_end_column_,
      line_only_, location_end_;
  std::string taxa_, taxon_, taxon_end_, taxa_end_;
  std::string empty_lists_, property_, property_first_, properties_end_, close_;
};

}  // namespace qb::converters::sonarqube
