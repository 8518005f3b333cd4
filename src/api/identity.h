// Identity references (an entity named by identifier or by name) and the
// UUID text forms they accept.
//
//   auto parsed = qb::api::ParseIdentityReference(&req.project_reference());
//   if (!parsed) return Fail(parsed.error());          // "invalid identity ID", ...
//   if (parsed->id) use(parsed->id->String());
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace controlplane::v1 {
class IdentityReference;
}  // namespace controlplane::v1

namespace qb::api {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // Lower-case 8-4-4-4-12 form.
  std::string String() const;
  bool operator==(const Uuid&) const = default;
};

// Accepts 8-4-4-4-12 hex digits, the same in braces, after "urn:uuid:" (any
// letter case), or 32 hex digits; digits in either case.
std::optional<Uuid> ParseUuid(std::string_view text);

struct ParsedIdentity {
  std::optional<Uuid> id;
  std::optional<std::string> name;
};

// Both set and non-empty: "cannot provide both ID and name"; an id that is
// no UUID: "invalid identity ID"; an absent or empty reference: neither.
base::Result<ParsedIdentity> ParseIdentityReference(const controlplane::v1::IdentityReference* ref);

// True when `ref` is present and its id or name is a non-empty text.
bool IsSet(const controlplane::v1::IdentityReference* ref);

}  // namespace qb::api
