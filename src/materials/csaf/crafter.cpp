#include "materials/csaf/crafter.h"

#include <fmt/core.h>

#include "base/files.h"
#include "materials/readers/document_tree.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

using ContractMaterialKind = workflowcontract::v1::CraftingSchema::Material;

base::Error NotCSAF(const base::Error& cause) {
  return RefusedAsNotOfKind("invalid CSAF file", cause);
}

base::Result<std::unique_ptr<CSAFCrafter>> New(const ContractMaterial& material,
                                               const api::CASBackend& backend,
                                               const base::Logger& logger, MaterialKind kind,
                                               std::string_view kind_name,
                                               std::string_view category) {
  if (material.type() != kind) return base::Failf("material type is not {} format", kind_name);
  return std::make_unique<CSAFCrafter>(CrafterCommon{logger, material}, backend,
                                       std::string(category));
}

}  // namespace

base::Result<std::unique_ptr<CSAFCrafter>> NewCSAFVEXCrafter(const ContractMaterial& material,
                                                             const api::CASBackend& backend,
                                                             const base::Logger& logger) {
  return New(material, backend, logger, ContractMaterialKind::CSAF_VEX, "CSAF_VEX", "csaf_vex");
}

base::Result<std::unique_ptr<CSAFCrafter>> NewCSAFInformationalAdvisoryCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  return New(material, backend, logger, ContractMaterialKind::CSAF_INFORMATIONAL_ADVISORY,
             "CSAF_INFORMATIONAL_ADVISORY", "csaf_informational_advisory");
}

base::Result<std::unique_ptr<CSAFCrafter>> NewCSAFSecurityAdvisoryCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  return New(material, backend, logger, ContractMaterialKind::CSAF_SECURITY_ADVISORY,
             "CSAF_SECURITY_ADVISORY", "csaf_security_advisory");
}

base::Result<std::unique_ptr<CSAFCrafter>> NewCSAFSecurityIncidentResponseCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  return New(material, backend, logger, ContractMaterialKind::CSAF_SECURITY_INCIDENT_RESPONSE,
             "CSAF_SECURITY_INCIDENT_RESPONSE", "csaf_security_incident_response");
}

base::Result<CraftResult> CSAFCrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  log.Debug("decoding CSAF file", {{"path", path}});
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) {
    return base::Fail(
        base::Wrap("can't open the file",
                   base::Error::Join({bytes.error(), kErrUnexpectedMaterialType}, " - ")));
  }
  auto doc = jsonschema::Document::Parse(std::move(*bytes));
  if (!doc) {
    log.Debug("error decoding file", {{"error", doc.error()}});
    return base::Fail(NotCSAF(doc.error()));
  }
  const jsonschema::Instance root = (*doc)->Root();
  const jsonschema::Instance document = ValueAt(root, {"document"});
  if (!document.Valid() || document.GetKind() != jsonschema::Kind::kObject) {
    log.Debug("error decoding file", {{"error", "no document object"}});
    return base::Fail(NotCSAF(base::Error::New("no \"document\" object")));
  }
  // A missing or empty category is left to the schema.
  const std::string category = StringAt(document, {"category"});
  if (!category.empty() && category != category_) {
    return base::Failf("invalid CSAF category field in file, expected: {}", category_);
  }
  if (auto valid = schemavalidators::ValidateCSAF(root); !valid) {
    log.Debug(fmt::format("error decoding file: {}", valid.error().Message()));
    return base::Fail(NotCSAF(valid.error()));
  }

  auto m = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  // Only the generator engine is recorded, not even the size.
  auto& annotations = *m.mutable_annotations();
  annotations.clear();
  const jsonschema::Instance engine = ValueAt(document, {"tracking", "generator", "engine"});
  if (std::string name = StringAt(engine, {"name"}); !name.empty())
    annotations[std::string(kAnnotationToolName)] = name;
  if (std::string version = StringAt(engine, {"version"}); !version.empty())
    annotations[std::string(kAnnotationToolVersion)] = version;
  CraftResult res;
  res.material = std::move(m);
  return res;
}

}  // namespace qb::materials
