#include "converters/sarif/report.h"

#include <fmt/format.h>

#include <ctime>

#include "converters/cwedesc/cwedesc.h"
#include "converters/jsonio.h"

namespace qb::converters::sarif {

namespace {

base::Json EmptyList() { return base::Json::array(); }

}  // namespace

ZonedTime Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return {now, std::chrono::seconds(local.tm_gmtoff)};
}

std::string FormatTime(const ZonedTime& t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time + t.offset);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = t.offset.count();
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

base::Json NewToolComponent(std::string_view name) {
  base::Json c = base::Json::object();
  c["contents"] = {"localizedData", "nonLocalizedData"};
  c["isComprehensive"] = false;
  c["language"] = "en-US";
  c["name"] = name;
  for (const char* k : {"locations", "notifications", "rules", "supportedTaxonomies", "taxa"})
    c[k] = EmptyList();
  return c;
}

base::Json NewReport(base::Json driver) {
  base::Json run = base::Json::object();
  run["tool"] = {{"driver", std::move(driver)}, {"extensions", EmptyList()}};
  run["language"] = "en-US";
  run["newlineSequences"] = {"\r\n", "\n"};
  run["results"] = EmptyList();
  run["taxonomies"] = EmptyList();
  run["properties"] = base::Json::object();
  for (const char* k : {"addresses", "graphs", "invocations", "logicalLocations", "policies",
                        "redactionTokens", "runAggregates", "threadFlowLocations", "translations",
                        "versionControlProvenance", "webRequests", "webResponses"})
    run[k] = EmptyList();
  base::Json report = base::Json::object();
  report["$schema"] = kSchemaURI;
  report["version"] = "2.1.0";
  report["runs"] = base::Json::array({std::move(run)});
  report["properties"] = base::Json::object();
  return report;
}

base::Json& Run(base::Json& report) { return report["runs"][0]; }
base::Json& Driver(base::Json& report) { return Run(report)["tool"]["driver"]; }

base::Json NewResult(std::string_view rule_id, size_t rule_index, std::string_view level,
                     std::string_view message) {
  base::Json r = base::Json::object();
  r["ruleId"] = rule_id;
  r["ruleIndex"] = rule_index;
  r["kind"] = "fail";
  r["level"] = level;
  r["rank"] = -1;
  r["message"] = {{"text", message}, {"arguments", EmptyList()}};
  r["locations"] = EmptyList();
  r["taxa"] = EmptyList();
  for (const char* k : {"attachments", "codeFlows", "fixes", "graphTraversals", "graphs",
                        "relatedLocations", "stacks"})
    r[k] = EmptyList();
  return r;
}

base::Json CWEReference(std::string_view id) {
  return {{"id", id}, {"index", -1}, {"toolComponent", {{"index", 0}, {"name", "CWE"}}}};
}

base::Json NewCWETaxonomy() {
  base::Json tax = NewToolComponent("CWE");
  tax["version"] = "4.15";
  tax["organization"] = "MITRE";
  tax["shortDescription"] = {{"text", "The MITRE Common Weakness Enumeration"}};
  tax["informationUri"] = kCWESite;
  return tax;
}

base::Json CWETaxon(std::string_view id) {
  base::Json t = base::Json::object();
  t["id"] = id;
  if (auto cwe = cwedesc::Lookup(id)) {
    t["shortDescription"] = {{"text", cwe->name}};
    if (!cwe->description.empty()) t["fullDescription"] = {{"text", cwe->description}};
  } else {
    t["shortDescription"] = {{"text", fmt::format("CWE-{}", id)}};
  }
  t["helpUri"] = fmt::format("{}data/definitions/{}.html", kCWESite, id);
  t["relationships"] = EmptyList();
  return t;
}

void ApplySARIFMetadata(base::Json& run, std::string_view version, const ZonedTime& transformed_at,
                        std::string_view source) {
  base::Json driver = NewToolComponent("Quillbeam");
  driver["informationUri"] = kProductURI;
  if (!version.empty()) driver["version"] = version;
  run["conversion"] = {{"tool", {{"driver", std::move(driver)}, {"extensions", EmptyList()}}},
                       {"analysisToolLogFiles", EmptyList()}};
  run["properties"] = {{"quillbeam/version", version},
                       {"quillbeam/transformedAt", FormatTime(transformed_at)},
                       {"quillbeam/source", source}};
}

base::Json ProducerInfo::ToJSON() const {
  return {
      {"name", name}, {"version", version}, {"source", source}, {"transformedAt", transformed_at}};
}

ProducerInfo NewProducerInfo(std::string_view version, const ZonedTime& transformed_at,
                             std::string_view source) {
  return {"Quillbeam", std::string(version), std::string(source), FormatTime(transformed_at)};
}

std::string Serialize(const base::Json& report) { return WriteDocument(report); }

}  // namespace qb::converters::sarif
