#include "converters/cwedesc/cwedesc.h"

#include <algorithm>

namespace qb::converters::cwedesc {

// Defined in the table generated from the CWE list at build time.
extern const Entry kCatalogue[];
extern const size_t kCatalogueSize;

const Entry* Entries() { return kCatalogue; }
size_t EntryCount() { return kCatalogueSize; }

std::optional<CWE> Lookup(std::string_view id) {
  if (id.empty() || id.size() > 9 || id[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const Entry* end = kCatalogue + kCatalogueSize;
  const Entry* it =
      std::lower_bound(kCatalogue, end, n, [](const Entry& e, int v) { return e.id < v; });
  if (it == end || it->id != n) return std::nullopt;
  return CWE{it->name, it->description};
}

}  // namespace qb::converters::cwedesc
