#include "materials/tabular/sigcheck_crafter.h"

#include "base/files.h"
#include "materials/tabular/table.h"
#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<SigcheckCrafter>> NewSigcheckCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::SYSINTERNALS_SIGCHECK) {
    return base::Fail("material type is not a sigcheck report");
  }
  return std::make_unique<SigcheckCrafter>(CrafterCommon{logger, material}, backend);
}

base::Status CheckSigcheckReport(std::string_view bytes, const base::Logger& logger) {
  auto table = tabular::Parse(bytes);
  if (!table) return base::Fail(base::Wrap("invalid sigcheck report", kErrUnexpectedMaterialType));
  if (!table->HasColumns({"Path", "Verified"})) {
    return base::Fail(base::Wrap("missing required sigcheck columns (Path, Verified)",
                                 kErrUnexpectedMaterialType));
  }
  if (table->RowCount() == 0) logger.Debug("Accepting an empty sigcheck report.");
  return base::Ok();
}

base::Result<CraftResult> SigcheckCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  TRY(CheckSigcheckReport(*bytes, common_.logger));
  CraftResult res;
  // The file as given, not the decoded text.
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  (*res.material.mutable_annotations())[std::string(kAnnotationToolName)] = "sigcheck";
  return res;
}

}  // namespace qb::materials
