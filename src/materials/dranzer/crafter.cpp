#include "materials/dranzer/crafter.h"

#include "materials/archive/archive_reader.h"
#include "materials/dranzer/dranzer.h"
#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<DranzerCrafter>> NewDranzerCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::CERTCC_DRANZER) {
    return base::Fail("material type is not a dranzer report");
  }
  return std::make_unique<DranzerCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> DranzerCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::filesystem::path path(path_view);
  auto found = dranzer::Inspect(path);
  if (!found) {
    const base::Error& err = found.error();
    if (base::Is(err, dranzer::kErrNoDranzerReport)) {
      return base::Fail(
          base::Wrap("input does not look like dranzer output", kErrUnexpectedMaterialType));
    }
    if (base::Is(err, kErrTooManyEntries) || base::Is(err, kErrTooLarge)) {
      return base::Fail(base::Error::WithCause(
          err.Message() + ": provide an archive holding just the dranzer reports of a single run",
          err));
    }
    return base::Fail(err);
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  auto& ann = *res.material.mutable_annotations();
  ann[std::string(kAnnotationToolName)] = "dranzer";
  if (!found->version.empty()) ann[std::string(kAnnotationToolVersion)] = found->version;
  ann[std::string(kAnnotationDranzerReportsCount)] = std::to_string(found->reports);
  return res;
}

}  // namespace qb::materials
