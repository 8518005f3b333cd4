// Compact JWS tokens and JSON Web Key sets: parsing and signature checks
// for RS256 and ES256 (P-256). Everything here reads outside input and
// fails with an error value, never by crashing.
//
//   auto keys = TRY(oidc::KeySet::Parse(jwks_json));
//   auto jws = TRY(oidc::ParseCompactJWS(raw_token));
//   TRY(keys.VerifySignature(jws));   // refuses "none", HMAC and unknown key ids
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oidc {

// Unpadded base64url as tokens use it; padding is tolerated on input.
base::Result<std::string> Base64URLDecode(std::string_view text);
std::string Base64URLEncode(std::string_view bytes);

struct CompactJWS {
  std::string alg;
  std::string kid;            // empty when the header names none
  nlohmann::json header;      // an object
  nlohmann::json claims;      // an object
  std::string signing_input;  // "<header>.<payload>" as received
  std::string signature;      // raw bytes
};

// Three base64url parts; the header and payload must be JSON objects, the
// header must name "alg" and carry no "crit" member.
base::Result<CompactJWS> ParseCompactJWS(std::string_view token);

struct PublicKey {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string alg;  // from the key set, may be empty
  std::shared_ptr<EVP_PKEY> key;
};

class KeySet {
 public:
  // {"keys": [...]}; RSA (2048 to 8192 bits) and EC P-256 signing keys are
  // kept, keys of other types or uses are skipped.
  static base::Result<KeySet> Parse(std::string_view json);

  const std::vector<PublicKey>& keys() const { return keys_; }

  // RS256 or ES256 only. A token that names a key id must name a key of
  // the set; one that names none is tried against every key of its type.
  base::Status VerifySignature(const CompactJWS& jws) const;

 private:
  std::vector<PublicKey> keys_;
};

}  // namespace oidc
