#include "materials/craft.h"

#include <vector>

#include "api/enum_text.h"
#include "base/gotext.h"
#include "materials/craft_with.h"
#include "materials/kinds.h"

namespace qb::materials {

namespace {

base::Result<std::unique_ptr<Craftable>> NotSupportedYet(MaterialKind kind) {
  return base::Failf("material of type {} not supported yet", base::Quote(api::EnumText(kind)));
}

}  // namespace

std::span<const MaterialKind> MaterialKindDetectionOrder() {
  static const std::vector<MaterialKind> order = [] {
    std::vector<MaterialKind> kinds;
    for (const auto& row : MaterialKinds()) {
      if (row.detected) kinds.push_back(row.kind);
    }
    return kinds;
  }();
  return order;
}

bool IsArchiveExplodable(MaterialKind kind) {
  const MaterialKindRow* row = FindMaterialKind(kind);
  return row && row->explode_archives;
}

base::Result<std::unique_ptr<Craftable>> NewCrafter(const ContractMaterial& material,
                                                    const api::CASBackend& backend,
                                                    std::shared_ptr<const Keychain> keychain,
                                                    const base::Logger& logger,
                                                    const CraftOptions& options) {
  const MaterialKindRow* row = FindMaterialKind(material.type());
  if (!row) return NotSupportedYet(material.type());
  return row->make(CrafterArgs{.material = material,
                               .backend = backend,
                               .keychain = std::move(keychain),
                               .logger = logger,
                               .options = options});
}

base::Result<CraftResult> Craft(const Context& ctx, const ContractMaterial& material,
                                std::string_view value, const api::CASBackend& backend,
                                std::shared_ptr<const Keychain> keychain,
                                const base::Logger& logger, std::optional<CraftOptions> options) {
  const CraftOptions opts = options.value_or(CraftOptions{});
  return CraftWith(ctx, material, value, [&] {
    return NewCrafter(material, backend, std::move(keychain), logger, opts);
  });
}

}  // namespace qb::materials
