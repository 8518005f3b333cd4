#include "converters/cwedesc/cwedesc.h"

#include <algorithm>
#include <vector>

namespace qb::converters::cwedesc {

// Defined in the table generated from the CWE list at build time.
extern const char kCatalogueText[];
extern const internal::Row kCatalogueRows[];
extern const size_t kCatalogueSize;

const Entry* Entries() {
  static const std::vector<Entry>* entries = [] {
    auto* v = new std::vector<Entry>();
    v->reserve(kCatalogueSize);
    for (size_t i = 0; i < kCatalogueSize; ++i) {
      const internal::Row& r = kCatalogueRows[i];
      v->push_back({r.id, kCatalogueText + r.name, kCatalogueText + r.description});
    }
    return v;
  }();
  return entries->data();
}
size_t EntryCount() { return kCatalogueSize; }

std::optional<CWE> Lookup(std::string_view id) {
  if (id.empty() || id.size() > 9 || id[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const internal::Row* end = kCatalogueRows + kCatalogueSize;
  const internal::Row* it = std::lower_bound(
      kCatalogueRows, end, n, [](const internal::Row& r, int v) { return r.id < v; });
  if (it == end || it->id != n) return std::nullopt;
  return CWE{kCatalogueText + it->name, kCatalogueText + it->description};
}

}  // namespace qb::converters::cwedesc
