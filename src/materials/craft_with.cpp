#include "materials/craft_with.h"

#include <chrono>

#include "api/validate.h"

namespace qb::materials {

base::Status ValidateContractMaterial(const ContractMaterial& material) {
  if (auto valid = api::Validate(material); !valid) {
    return base::Fail(base::Wrap("validating material", valid.error()));
  }
  return base::Ok();
}

base::Result<CraftResult> CraftAndFinish(const Context& ctx, const ContractMaterial& material,
                                         Craftable& crafter, std::string_view value) {
  auto crafted = crafter.Craft(ctx, value);
  if (!crafted) return base::Fail(base::Wrap("crafting material", crafted.error()));
  CraftResult res = std::move(*crafted);

  auto& m = res.material;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  m.mutable_added_at()->set_seconds(secs.count());
  m.mutable_added_at()->set_nanos(
      int32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
  // Contract annotations come last so they win over what the crafter set.
  auto& annotations = *m.mutable_annotations();
  for (const auto& a : material.annotations()) annotations[a.name()] = a.value();
  m.set_id(material.name());
  m.set_output(material.output());
  m.set_required(!material.optional());
  return res;
}

}  // namespace qb::materials
