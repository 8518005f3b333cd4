#include "materials/craft.h"

#include <sys/stat.h>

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

bool ValueIsText(MaterialKind kind) {
  using Kind = workflowcontract::v1::CraftingSchema::Material;
  return kind == Kind::STRING || kind == Kind::CONTAINER_IMAGE;
}

// What a value naming a local file must be before a crafter opens it: a
// FIFO or a device would be read for ever (or block the open), and a file
// past the kind's bound would be held whole in memory. A value that names
// nothing, or a folder, is the crafter's to judge.
base::Status CheckLocalFile(const MaterialKindRow& row, std::string_view value) {
  if (ValueIsText(row.kind) || value.empty()) return base::Ok();
  struct stat st;
  if (::stat(std::string(value).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return base::Ok();
  if (!S_ISREG(st.st_mode))
    return base::Fail(
        base::Error::WithCause(fmt::format("{} is not a regular file", value), kErrNotRegularFile));
  if (row.max_bytes > 0 && st.st_size > row.max_bytes)
    return base::Failf("{} holds {}, more than the {} a {} material may hold", value,
                       base::FormatHumanBytes(static_cast<uint64_t>(st.st_size)),
                       base::FormatHumanBytes(static_cast<uint64_t>(row.max_bytes)),
                       api::EnumText(row.kind));
  return base::Ok();
}

}  // namespace

const base::Error kErrNotRegularFile = base::Error::New("not a regular file");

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
  if (const MaterialKindRow* row = FindMaterialKind(material.type()))
    TRY(CheckLocalFile(*row, value));
  return CraftWith(ctx, material, value, [&] {
    return NewCrafter(material, backend, std::move(keychain), logger, opts);
  });
}

}  // namespace qb::materials
