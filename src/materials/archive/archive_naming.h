// Names for materials made from one value that becomes several (the entries
// of an imported archive, the specs and skills a trace attaches).
//
// Every name handed out matches the contract's material-name rule
// "^[a-z0-9]([-a-z0-9]*[a-z0-9])?$" and is unique within one allocator.
//
//   NameAllocator names({"scan"});                      // already in the attestation
//   names.AllocateNamed("Scan");                         // "scan-1"
//   names.AllocateNamed(ArchiveEntryBaseName("a\\b.json"));  // "b-json"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qb::materials {

// The last element of an archive entry's path, backslashes counting as
// separators and trailing separators ignored: "a/b/c.json" -> "c.json",
// "a\\b\\" -> "b", "" -> ".", "///" -> "/".
std::string ArchiveEntryBaseName(std::string_view entry_path);

// Lower-cases the text (Unicode case mapping) and keeps only a-z and 0-9,
// one hyphen standing for each inner run of anything else:
// "SBOM.CycloneDX.json" -> "sbom-cyclonedx-json". May be empty.
std::string SanitizeMaterialName(std::string_view text);

// Hands out unique material names with numbered suffixes. Not safe for
// concurrent use; callers use one per import.
class NameAllocator {
 public:
  // `used`: names already taken (for an import, every material already in
  // the attestation).
  explicit NameAllocator(std::unordered_set<std::string> used = {}) : used_(std::move(used)) {}

  // The sanitized base ("material" when nothing is left), else it followed by
  // "-1", "-2", ... counting the earlier requests of the same sanitized base;
  // the first one not taken. The name is then taken.
  std::string AllocateNamed(std::string_view base);

  const std::unordered_set<std::string>& used() const { return used_; }

 private:
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, int64_t> counters_;
};

}  // namespace qb::materials
