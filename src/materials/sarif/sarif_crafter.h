// SARIF and CHECKMARX_JSON: static-analysis results, stored as they are and
// annotated with the tool that produced them and, for Checkmarx, the engines
// (scan types) that contributed results.
//
//   auto c = TRY(NewSARIFCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "clang.sarif"));
//   res.material.annotations().at("quillbeam.material.tool.name");   // "clang"
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "materials/crafter.h"
#include "materials/crafter_common.h"
#include "materials/upload.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationScanTypes = "quillbeam.material.scan.types";

namespace sarif {

// The parts of a SARIF 2.1.0 log the crafter reads. Missing objects and null
// array elements stay empty optionals so that "no driver" and "driver without
// a name" remain different. A log may hold tens of millions of results:
// what the crafter needs of them is kept condensed (counts, distinct
// engines), never one record a result.
struct Driver {
  std::optional<std::string> name;
  std::optional<std::string> version;
  bool checkmarx_tag = false;  // a rule's properties.tags holds "checkmarx", any case
};
struct Run {
  std::optional<Driver> driver;  // tool.driver; empty without a tool too
  size_t result_count = 0;
  // The distinct engine suffixes (RuleIDEngineSuffix) of the results' rule
  // ids, as written, first seen first.
  std::vector<std::string> engines;
};
struct Log {
  std::string schema;     // "$schema", optional in a SARIF log
  std::string version;    // "version"
  bool has_runs = false;  // "runs" is an array
  size_t run_count = 0;
  std::optional<Run> first_run;  // runs[0]; empty when null or absent
  // The distinct engines of the Checkmarx runs, first seen first.
  std::vector<std::string> checkmarx_engines;
};

// Why the log is not a SARIF 2.1.0 log ("version" "2.1.0" and a "runs"
// array), or nothing when it is one.
std::optional<std::string> NotSARIF(const Log& log);

// The whole log as JSON, no schema check; a member the log model names with
// the wrong JSON type fails.
base::Result<Log> Decode(std::string_view bytes);

// The engine between parentheses at the end of a rule id:
// "cx.sql-injection (SAST)" gives "SAST"; empty when there is none.
std::string RuleIDEngineSuffix(std::string_view rule_id);

bool IsCheckmarxRun(const std::optional<Run>& run);

// The scan types of the Checkmarx runs' results, sorted and comma-joined.
std::string CheckmarxScanTypes(const Log& log, const base::Logger& logger);

}  // namespace sarif

namespace checkmarx {

// Engine name (lower case) to scan type; std::nullopt for an unknown engine.
std::optional<std::string_view> EngineScanType(std::string_view engine);

// A set of scan types as the annotation writes it: "iac,sast".
std::string JoinScanTypes(const std::set<std::string>& types);

// The engines of a native JSON results export (lower case), or the
// crafter's refusal.
base::Result<std::set<std::string>> DecodeEngines(std::string_view bytes,
                                                  const base::Logger& logger);

}  // namespace checkmarx

class SARIFCrafter : public Craftable {
 public:
  SARIFCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

class CheckmarxCrafter : public Craftable {
 public:
  CheckmarxCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not SARIF format".
base::Result<std::unique_ptr<SARIFCrafter>> NewSARIFCrafter(const ContractMaterial& material,
                                                            const api::CASBackend& backend,
                                                            const base::Logger& logger);

// Refuses another kind with "material type is not a Checkmarx native JSON report".
base::Result<std::unique_ptr<CheckmarxCrafter>> NewCheckmarxCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
