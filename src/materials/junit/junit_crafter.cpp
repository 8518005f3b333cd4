#include "materials/junit/junit_crafter.h"

#include "materials/junit/junit.h"
#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<JUnitXMLCrafter>> NewJUnitXMLCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::JUNIT_XML) {
    return base::Fail("material type is not JUnit XML");
  }
  return std::make_unique<JUnitXMLCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> JUnitXMLCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  auto suites = junit::Ingest(path);
  if (!suites) return base::Fail(base::Wrap("failed to ingest JUnit XML", suites.error()));
  if (suites->empty()) {
    return base::Fail(
        base::Wrap("invalid JUnit XML file, no suites found", kErrUnexpectedMaterialType));
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  return res;
}

}  // namespace qb::materials
