#include "materials/craft.h"

#include <chrono>
#include <vector>

#include "api/enum_text.h"
#include "api/validate.h"
#include "base/gotext.h"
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
  if (auto valid = api::Validate(material); !valid) {
    return base::Fail(base::Wrap("validating material", valid.error()));
  }
  const CraftOptions opts = options.value_or(CraftOptions{});
  auto crafter = TRY(NewCrafter(material, backend, std::move(keychain), logger, opts));

  auto crafted = crafter->Craft(ctx, value);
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
