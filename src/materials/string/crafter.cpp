#include "materials/string/crafter.h"

#include "base/hash.h"
#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<StringCrafter>> NewStringCrafter(const ContractMaterial& material) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::STRING) {
    return base::Fail("material type is not string");
  }
  return std::make_unique<StringCrafter>(CrafterCommon{base::Logger(), material});
}

base::Result<CraftResult> StringCrafter::Craft(const Context&, std::string_view value) {
  CraftResult res;
  auto& m = res.material;
  m.set_material_type(common_.input.type());
  auto* kv = m.mutable_string();
  kv->set_id(common_.input.name());
  kv->set_value(std::string(value));
  kv->set_digest("sha256:" + base::Sha256Hex(value));
  (*m.mutable_annotations())[std::string(kAnnotationMaterialSize)] = std::to_string(value.size());
  return res;
}

}  // namespace qb::materials
