#include <cctype>

#include "base/files.h"
#include "base/gotext.h"
#include "materials/readers/report_json.h"
#include "materials/sarif/sarif_crafter.h"
#include "materials/upload.h"

namespace qb::materials {

namespace checkmarx {

namespace {

base::Error NotCheckmarx(std::string_view message) {
  return base::Error::WithCause(std::string(message) + ": " + kErrUnexpectedMaterialType.Message(),
                                kErrUnexpectedMaterialType);
}

}  // namespace

base::Result<std::set<std::string>> DecodeEngines(std::string_view bytes,
                                                  const base::Logger& logger) {
  // The report: {"scanID": "...", "totalCount": n, "results": [...]}.
  std::optional<std::string> scan_id;
  std::optional<std::string> results_raw;
  Json results;
  {
    auto doc = ParseReport(bytes);
    bool ok = doc && (doc->is_null() || doc->is_object());
    if (ok && doc->is_object()) {
      auto id = TextMember(*doc, "scanID");
      auto total = IntegerMember(*doc, "totalCount");
      ok = id && total;
      if (ok) {
        scan_id = *id;
        results_raw = RawMember(*doc, "results");
        if (results_raw) results = *FindMember(*doc, "results");
      }
    }
    if (!ok) return base::Fail(NotCheckmarx("invalid Checkmarx native JSON report"));
  }
  if (!scan_id || scan_id->empty() || !results_raw) {
    return base::Fail(NotCheckmarx("missing required Checkmarx report fields"));
  }

  // A null list holds no records.
  if (!results.is_null() && !results.is_array()) {
    return base::Fail(NotCheckmarx("invalid Checkmarx results array"));
  }
  struct Record {
    std::string type;
    bool has_data = false;
  };
  std::vector<Record> records;
  if (results.is_array()) {
    for (const Json& r : results) {
      Record rec;
      if (!r.is_null()) {
        bool ok = r.is_object();
        if (ok) {
          auto type = TextMember(r, "type");
          auto similarity = TextMember(r, "similarityId");
          ok = type && similarity;
          if (ok) rec.type = type->value_or("");
          rec.has_data = RawMember(r, "data").has_value();
        }
        if (!ok) return base::Fail(NotCheckmarx("invalid Checkmarx results array"));
      }
      records.push_back(std::move(rec));
    }
  }

  std::set<std::string> engines;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].type.empty() || !records[i].has_data) {
      return base::Fail(
          base::Error::WithCause(fmt::format("checkmarx result {} is missing type or data: {}", i,
                                             kErrUnexpectedMaterialType.Message()),
                                 kErrUnexpectedMaterialType));
    }
    engines.insert(base::AsciiLower(records[i].type));
  }
  if (records.empty()) logger.Debug("Accepting an empty report.");
  return engines;
}

}  // namespace checkmarx

base::Result<std::unique_ptr<CheckmarxCrafter>> NewCheckmarxCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::CHECKMARX_JSON) {
    return base::Fail("material type is not a Checkmarx native JSON report");
  }
  return std::make_unique<CheckmarxCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> CheckmarxCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  const auto& log = common_.logger;
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  auto engines = TRY(checkmarx::DecodeEngines(*bytes, log));

  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, log));

  auto& ann = *res.material.mutable_annotations();
  ann[std::string(kAnnotationToolName)] = "checkmarx";
  std::set<std::string> types;
  for (const auto& engine : engines) {
    if (auto type = checkmarx::EngineScanType(engine)) {
      types.emplace(*type);
    } else {
      log.Debug("unrecognized Checkmarx engine type, omitting from scan.types annotation",
                {{"engine", engine}});
    }
  }
  if (!types.empty()) ann[std::string(kAnnotationScanTypes)] = checkmarx::JoinScanTypes(types);
  return res;
}

}  // namespace qb::materials
