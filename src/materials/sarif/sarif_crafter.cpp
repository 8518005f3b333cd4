#include "materials/sarif/sarif_crafter.h"

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/gotext.h"
#include "materials/readers/report_json.h"
#include "materials/upload.h"

namespace qb::materials {

namespace sarif {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

base::Result<std::optional<Rule>> DecodeRule(const Json& v) {
  if (v.is_null()) return std::nullopt;
  TRY(WantObject(v, "rules"));
  Rule rule;
  const Json* props = TRY(ObjectMember(v, "properties"));
  if (props) {
    rule.has_properties = true;
    if (const Json* tags = TRY(ArrayMember(*props, "tags"))) {
      for (const Json& t : *tags) {
        auto tag = TRY(AsText(t, "tags"));
        rule.tags.push_back(tag.value_or(""));
      }
    }
  }
  return rule;
}

base::Result<std::optional<Run>> DecodeRun(const Json& v) {
  if (v.is_null()) return std::nullopt;
  TRY(WantObject(v, "runs"));
  Run run;
  if (const Json* tool = TRY(ObjectMember(v, "tool"))) {
    if (const Json* driver = TRY(ObjectMember(*tool, "driver"))) {
      Driver d;
      d.name = TRY(TextMember(*driver, "name"));
      d.version = TRY(TextMember(*driver, "version"));
      if (const Json* rules = TRY(ArrayMember(*driver, "rules"))) {
        for (const Json& r : *rules) d.rules.push_back(TRY(DecodeRule(r)));
      }
      run.driver = std::move(d);
    }
  }
  if (const Json* results = TRY(ArrayMember(v, "results"))) {
    for (const Json& r : *results) {
      if (r.is_null()) {
        run.results.emplace_back();
        continue;
      }
      TRY(WantObject(r, "results"));
      run.results.push_back(Result{TRY(TextMember(r, "ruleId"))});
    }
  }
  return run;
}

}  // namespace

base::Result<Log> Decode(std::string_view bytes) {
  Json doc = TRY(ParseReport(bytes));
  Log log;
  if (doc.is_null()) return log;
  TRY(WantObject(doc, "SARIF log"));
  log.schema = TRY(TextMember(doc, "$schema")).value_or("");
  log.version = TRY(TextMember(doc, "version")).value_or("");
  if (const Json* runs = TRY(ArrayMember(doc, "runs"))) {
    log.has_runs = true;
    for (const Json& r : *runs) log.runs.push_back(TRY(DecodeRun(r)));
  }
  return log;
}

std::optional<std::string> NotSARIF(const Log& log) {
  // "$schema" is optional in the standard, and other JSON documents (JSON
  // Schemas, bills of materials, tool settings) carry one too.
  if (log.version != "2.1.0") return "\"version\" is not \"2.1.0\"";
  if (!log.has_runs) return "missing \"runs\" array";
  return std::nullopt;
}

std::string RuleIDEngineSuffix(std::string_view rule_id) {
  std::string_view id = TrimSpace(rule_id);
  if (id.empty() || id.back() != ')') return "";
  size_t open = id.rfind('(');
  if (open == std::string_view::npos) return "";
  return std::string(TrimSpace(id.substr(open + 1, id.size() - open - 2)));
}

bool IsCheckmarxRun(const std::optional<Run>& run) {
  if (!run || !run->driver) return false;
  const Driver& d = *run->driver;
  if (d.name && base::AsciiLower(*d.name).find("checkmarx") != std::string::npos) return true;
  for (const auto& rule : d.rules) {
    if (!rule || !rule->has_properties) continue;
    for (const auto& tag : rule->tags) {
      if (base::AsciiLower(tag) == "checkmarx") return true;
    }
  }
  return false;
}

std::string CheckmarxScanTypes(const Log& log, const base::Logger& logger) {
  std::set<std::string> types;
  for (const auto& run : log.runs) {
    if (!IsCheckmarxRun(run)) continue;
    for (const auto& result : run->results) {
      if (!result || !result->rule_id) continue;
      std::string engine = RuleIDEngineSuffix(*result->rule_id);
      if (engine.empty()) continue;
      if (auto type = checkmarx::EngineScanType(base::AsciiLower(engine))) {
        types.emplace(*type);
      } else {
        logger.Debug("unrecognized Checkmarx engine type, omitting from scan.types annotation",
                     {{"engine", engine}});
      }
    }
  }
  return checkmarx::JoinScanTypes(types);
}

}  // namespace sarif

namespace checkmarx {

std::optional<std::string_view> EngineScanType(std::string_view engine) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"sast", "sast"},         {"sca", "sca"}, {"kics", "iac"}, {"containers", "container"},
      {"sscs", "supply-chain"},
  };
  for (const auto& [name, type] : kTable) {
    if (name == engine) return type;
  }
  return std::nullopt;
}

std::string JoinScanTypes(const std::set<std::string>& types) {
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

}  // namespace checkmarx

base::Result<std::unique_ptr<SARIFCrafter>> NewSARIFCrafter(const ContractMaterial& material,
                                                            const api::CASBackend& backend,
                                                            const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::SARIF) {
    return base::Fail("material type is not SARIF format");
  }
  return std::make_unique<SARIFCrafter>(CrafterCommon{logger, material}, backend);
}

namespace {

base::Result<sarif::Log> ReadSARIF(const std::string& path) {
  if (!base::PathExists(path)) return base::Fail("the provided file path doesn't have a file");
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    return base::Fail(base::Error::WithCause(
        "the provided filepath could not be opened. " + bytes.error().Message(), bytes.error()));
  }
  return sarif::Decode(*bytes);
}

base::Error InvalidSARIF(const base::Error& cause) {
  return base::Error::WithCause(
      "invalid SARIF file (" + cause.Message() + "): " + kErrUnexpectedMaterialType.Message(),
      base::Error::Join({cause, kErrUnexpectedMaterialType}, ": "));
}

}  // namespace

base::Result<CraftResult> SARIFCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  const auto& log = common_.logger;
  log.Debug("decoding SARIF file", {{"path", path}});
  auto decoded = ReadSARIF(path);
  if (!decoded) {
    log.Debug("error decoding file", {{"error", decoded.error()}});
    return base::Fail(InvalidSARIF(decoded.error()));
  }
  if (auto why = sarif::NotSARIF(*decoded)) return base::Fail(InvalidSARIF(base::Error::New(*why)));

  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, log));

  const auto& runs = decoded->runs;
  if (runs.empty() || !runs[0] || !runs[0]->driver) return res;
  // A log with a driver carries only the tool annotations: the upload
  // step's ones (the size among them) are dropped.
  auto& ann = *res.material.mutable_annotations();
  ann.clear();
  const sarif::Driver& driver = *runs[0]->driver;
  if (driver.name && !driver.name->empty()) ann[std::string(kAnnotationToolName)] = *driver.name;
  if (driver.version && !driver.version->empty()) {
    ann[std::string(kAnnotationToolVersion)] = *driver.version;
  }
  std::string types = sarif::CheckmarxScanTypes(*decoded, log);
  if (!types.empty()) ann[std::string(kAnnotationScanTypes)] = types;
  return res;
}

}  // namespace qb::materials
