// The SARIF 2.1.0 frame every converter writes, the run stamp with the
// converting client's identity, and the producer record of evidence.
//
//   base::Json report = sarif::NewReport(sarif::NewToolComponent("SonarQube"));
//   sarif::Run(report)["results"].push_back(result);
//   sarif::ApplySARIFMetadata(sarif::Run(report), version, sarif::Now(), "sonarqube");
//   std::string text = sarif::Serialize(report);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qb::converters::sarif {

inline constexpr std::string_view kSchemaURI =
    "https://raw.githubusercontent.com/oasis-tcs/sarif-spec/main/sarif-2.1/schema/"
    "sarif-schema-2.1.0.json";
inline constexpr std::string_view kProductURI = "https://quillbeam.dev";
inline constexpr std::string_view kCWESite = "https://cwe.mitre.org/";

// A moment with the zone offset it is shown in.
struct ZonedTime {
  std::chrono::system_clock::time_point time;
  std::chrono::seconds offset{0};
};

// The current time in the local zone.
ZonedTime Now();

// RFC 3339 with whole seconds (fractions dropped), "Z" for UTC, else the
// offset: 2025-06-01T14:03:22+02:00.
std::string FormatTime(const ZonedTime& t);

// A tool component with the frame's defaults and the given name.
base::Json NewToolComponent(std::string_view name);

// A report with one run whose tool driver is `driver`.
base::Json NewReport(base::Json driver);

// The only run of a report made by NewReport.
base::Json& Run(base::Json& report);
base::Json& Driver(base::Json& report);

// A result with the frame's empty lists, "kind" "fail" and "rank" -1.
base::Json NewResult(std::string_view rule_id, size_t rule_index, std::string_view level,
                     std::string_view message);

// {"id": id, "index": -1, "toolComponent": {"index": 0, "name": "CWE"}}
base::Json CWEReference(std::string_view id);

// The CWE taxonomy over `ids` (in the order given), named from the catalogue.
template <class Ids>
base::Json CWETaxonomy(const Ids& ids);
base::Json CWETaxon(std::string_view id);
base::Json NewCWETaxonomy();

// Stamps the run with this client's conversion driver and replaces its
// property bag by the three quillbeam/ properties.
void ApplySARIFMetadata(base::Json& run, std::string_view version, const ZonedTime& transformed_at,
                        std::string_view source);

// The producer of an evidence document.
struct ProducerInfo {
  std::string name;
  std::string version;
  std::string source;
  std::string transformed_at;
  base::Json ToJSON() const;
};
ProducerInfo NewProducerInfo(std::string_view version, const ZonedTime& transformed_at,
                             std::string_view source);

// Two-space indentation, <, > and & escaped, no final newline.
std::string Serialize(const base::Json& report);

template <class Ids>
base::Json CWETaxonomy(const Ids& ids) {
  base::Json tax = NewCWETaxonomy();
  for (const auto& id : ids) tax["taxa"].push_back(CWETaxon(id));
  return tax;
}

}  // namespace qb::converters::sarif
