#include "api/identity.h"

#include <fmt/format.h>

#include <cctype>

#include "controlplane/v1/shared_message.pb.h"

namespace qb::api {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> ParseHex(std::string_view s, bool hyphens) {
  Uuid out;
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = HexValue(s[pos]), lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string Uuid::String() const {
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::optional<Uuid> ParseUuid(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ParseHex(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return ParseHex(text.substr(1, 36), true);
    case 45:
      if (!IEquals(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return ParseHex(text.substr(9), true);
    case 32:
      return ParseHex(text, false);
    default:
      return std::nullopt;
  }
}

base::Result<ParsedIdentity> ParseIdentityReference(
    const controlplane::v1::IdentityReference* ref) {
  ParsedIdentity out;
  if (ref == nullptr) return out;
  const bool has_id = ref->has_id() && !ref->id().empty();
  const bool has_name = ref->has_name() && !ref->name().empty();
  if (has_id && has_name) return base::Fail("cannot provide both ID and name");
  if (has_id) {
    out.id = ParseUuid(ref->id());
    if (!out.id) return base::Fail("invalid identity ID");
    return out;
  }
  if (has_name) out.name = ref->name();
  return out;
}

bool IsSet(const controlplane::v1::IdentityReference* ref) {
  return ref != nullptr && (!ref->id().empty() || !ref->name().empty());
}

}  // namespace qb::api
