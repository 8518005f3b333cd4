#include "crafter/registry_name.h"

#include "crafter/runners/url.h"

namespace qb::crafter {

base::Result<std::string> NormalizeRegistryName(std::string_view name) {
  // An authority is what a URL reader finds between "//" and the path.
  auto u = runners::Url::Parse("//" + std::string(name));
  if (!u || u->host != name) {
    return base::Failf("registries must be valid RFC 3986 URI authorities: {}", name);
  }
  if (name.empty()) return std::string(kDefaultRegistry);
  if (name == kDefaultRegistryAlias) return std::string(kDefaultRegistry);
  return std::string(name);
}

}  // namespace qb::crafter
