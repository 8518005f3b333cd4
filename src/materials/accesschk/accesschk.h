// Sysinternals AccessChk text reports: objects (files, keys, services…) with
// their access lines and, with the descriptor switch, descriptor flags,
// owner and access control entries. `Project` folds objects that share a
// security descriptor onto one entry for policies.
//
//   std::ifstream in(path, std::ios::binary);
//   auto report = TRY(accesschk::Parse(in));
//   if (report.LooksLikeAccessChk()) std::string input = TRY(report.Project()).JSON();
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

namespace accesschk {

// Raw text beyond this many bytes is dropped; the objects are always kept.
inline constexpr int64_t kMaxRawBytes = int64_t(10) << 20;

struct Tool {
  std::string name = "AccessChk";
  std::string version;  // from the banner; may be empty
};

struct ACE {
  int64_t index = 0;
  std::string ace_type;
  std::string principal;
  std::vector<std::string> ace_flags;
  std::vector<std::string> rights;
  bool operator==(const ACE&) const = default;
};

struct AccessEntry {
  std::string access;  // "RW", "R" or "W"
  std::string principal;
  std::vector<std::string> rights;
  bool operator==(const AccessEntry&) const = default;
};

// The security-relevant part of an object.
struct Descriptor {
  std::vector<std::string> descriptor_flags;
  std::string owner;
  std::vector<ACE> dacl;
  std::vector<ACE> sacl;
  std::vector<AccessEntry> access_entries;
  bool operator==(const Descriptor&) const = default;
};

struct Object {
  std::string name;
  Descriptor descriptor;
  // The indented lines as read; absent once the raw text was dropped.
  std::optional<std::vector<std::string>> raw_lines;
};

struct ProjectedObject {
  std::string name;
  int64_t descriptor = 0;  // index into Projection::descriptors
  std::optional<std::vector<std::string>> raw_lines;
};

struct Projection {
  Tool tool;
  std::vector<Descriptor> descriptors;  // each distinct one once, by first appearance
  std::vector<ProjectedObject> objects;
  std::string raw;
  // Compact JSON text, members in the order above.
  std::string JSON() const;
};

struct Report {
  Tool tool;
  std::vector<Object> objects;
  std::string raw;  // the input as read; empty once dropped

  bool RawOmitted() const { return raw_omitted; }
  bool LooksLikeAccessChk() const;
  base::Result<Projection> Project() const;
  // Compact JSON text: "tool", "objects", "raw".
  std::string JSON() const;

  bool descriptor_marker = false;  // a descriptor keyword appeared anywhere
  bool raw_omitted = false;
};

// Fails on a line that is not valid UTF-8 ("input is not valid UTF-8 text")
// and on a read error ("reading accesschk output: %w").
base::Result<Report> Parse(std::istream& in);
base::Result<Report> Parse(std::string_view bytes);

}  // namespace accesschk

class AccessChkCrafter : public Craftable {
 public:
  AccessChkCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not an accesschk output".
base::Result<std::unique_ptr<AccessChkCrafter>> NewAccessChkCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
