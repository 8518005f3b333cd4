/*
 * Checks in-toto statements and converts them to and from JSON. ValidateStatement stops at the
 * first broken rule and runs ValidateResourceDescriptor on each subject, then adds a demand of its
 * own for a digest. StatementFromJson only parses, so a caller that needs a valid statement must
 * run ValidateStatement on the result.
 */
#include "sigstore/statement.h"

#include <google/protobuf/util/json_util.h>

#include <map>

#include "sigstore/proto_json.h"

namespace sigstore {
namespace {

// Digest sizes in bytes of the algorithms whose values must be hex.
const std::map<std::string_view, size_t>& FixedSizeAlgorithms() {
  // Built once on first use; the keys view string literals, which live as long as the program.
  static const std::map<std::string_view, size_t> m = {
      {"md5", 16},      {"sha1", 20},       {"sha224", 28},   {"sha512_224", 28},
      {"sha256", 32},   {"sha512_256", 32}, {"sha384", 48},   {"sha512", 64},
      {"sha3_224", 28}, {"sha3_256", 32},   {"sha3_384", 48}, {"sha3_512", 64},
  };
  return m;
}

// Accepts both letter cases, and also the empty string, which the length check in the caller then
// rejects as 0 bytes.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  // An odd count must fail here: 65 digits would halve to 32 in the caller and pass as a sha256.
  return s.size() % 2 == 0;
}

}  // namespace

base::Status ValidateResourceDescriptor(const in_toto_attestation::v1::ResourceDescriptor& rd) {
  if (rd.name().empty() && rd.uri().empty() && rd.digest().empty()) {
    return base::Fail("at least one of name, URI, or digest are required");
  }
  for (const auto& [alg, value] : rd.digest()) {
    auto it = FixedSizeAlgorithms().find(alg);
    // A value under an unlisted algorithm is accepted as it stands. The lookup is exact, so
    // "SHA256" counts as unlisted.
    if (it == FixedSizeAlgorithms().end()) continue;
    if (!IsHex(value)) {
      return base::Failf("digest is not valid hex-encoded string ({}: {})", alg, value);
    }
    if (value.size() / 2 != it->second) {
      return base::Failf("digest has incorrect length: got {} bytes, want {} bytes ({}: {})",
                         value.size() / 2, it->second, alg, value);
    }
  }
  return base::Ok();
}

base::Status ValidateStatement(const in_toto_attestation::v1::Statement& statement) {
  if (statement.type() != kStatementTypeV1 && statement.type() != kStatementTypeV01) {
    return base::Fail("wrong statement type");
  }
  if (statement.subject().empty()) return base::Fail("at least one subject required");
  for (const auto& rd : statement.subject()) {
    if (auto ok = ValidateResourceDescriptor(rd); !ok) {
      return base::Fail(base::Wrap("at least one subject invalid", ok.error()));
    }
    // A descriptor with only a name or URI passes the check above, but a statement's subject also
    // needs a digest.
    if (rd.digest().empty())
      return base::Fail("at least one subject invalid: at least one digest required");
  }
  if (statement.predicatetype().empty()) return base::Fail("predicate type required");
  // Only presence is tested, so an empty predicate object passes.
  if (!statement.has_predicate()) return base::Fail("predicate object required");
  return base::Ok();
}

base::Result<std::string> StatementToJson(const in_toto_attestation::v1::Statement& statement) {
  return internal::ToJson(statement);
}

base::Result<in_toto_attestation::v1::Statement> StatementFromJson(std::string_view json) {
  in_toto_attestation::v1::Statement st;
  TRY(internal::FromJson(json, st, /*strict=*/true));
  return st;
}

}  // namespace sigstore
