#include "materials/openvex/crafter.h"

#include "base/files.h"
#include "materials/openvex/reader.h"
#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<OpenVEXCrafter>> NewOpenVEXCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::OPENVEX) {
    return base::Fail("material type is not OpenVEX format");
  }
  return std::make_unique<OpenVEXCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> OpenVEXCrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  log.Debug("decoding OpenVex file", {{"path", path}});
  auto vex = openvex::ReadDocument(*bytes);
  if (!vex) log.Debug("error decoding file", {{"error", vex.error()}});
  if (!vex || vex->id.empty()) {
    return base::Fail(RefusedAsNotOfKind("invalid OpenVEX file",
                                         vex ? base::Error::New("no \"@id\"") : vex.error()));
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  return res;
}

}  // namespace qb::materials
