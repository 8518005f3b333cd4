// The CWE catalogue: names and short descriptions of the weaknesses of CWE
// list 4.15, compiled into the program (no file or network at run time).
//
//   if (auto cwe = qb::converters::cwedesc::Lookup("79")) use(cwe->name);
//   Lookup("CWE-79"), Lookup(" 79"), Lookup("079") find nothing: callers
//   strip the prefix themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qb::converters::cwedesc {

struct CWE {
  std::string_view name;
  std::string_view description;
};

// Exact match on the bare decimal number, without sign or leading zeros.
std::optional<CWE> Lookup(std::string_view id);

// One row of the table, for tests and tools that walk the catalogue.
struct Entry {
  int id;
  const char* name;
  const char* description;
};

// The whole catalogue in ascending order of id.
const Entry* Entries();
size_t EntryCount();

namespace internal {
// A row as the generated table holds it: where its two texts start in the
// catalogue's one block of NUL-ended texts. Offsets, not pointers, so that
// the loader has nothing of the table to relocate at every start.
struct Row {
  int id;
  unsigned name;
  unsigned description;
};
}  // namespace internal

}  // namespace qb::converters::cwedesc
