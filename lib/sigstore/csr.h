// PKCS #10 certificate signing requests for keyless signing: a fresh key
// pair in memory and a request naming only a common name.
//
//   TRY(auto req, sigstore::CreateCertificateRequest(uuid_text));
//   send(req.pem);                       // "CERTIFICATE REQUEST" block
//   sigstore::KeySigner signer(req.key, sigstore::HashAlgorithm::kSha256);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sigstore/keys.h"

namespace sigstore {

struct CertificateRequest {
  PrivateKey key;
  std::string pem;
};

base::Result<CertificateRequest> CreateCertificateRequest(std::string_view common_name,
                                                          KeyKind kind = KeyKind::kEcdsaP256);

}  // namespace sigstore
