// Certificates, certificate requests and private keys as policies see them:
// the JSON that Go's encoding/json writes for crypto/x509's Certificate and
// CertificateRequest and for crypto/rsa, crypto/ecdsa and crypto/ed25519
// private keys (field names as Go spells them, []byte as Base64, big
// integers as numbers, absent lists as null). The certificate record has
// the fields of current Go releases, the policy constraints of Go 1.24
// included.
//
//   TRY(std::vector<std::string> ders, rego::SplitDerCertificates(der));
//   TRY(rego::Value cert, rego::CertificateJson(ders[0]));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rego/value.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace rego {

// Concatenated DER certificates, one string each ("x509: malformed
// certificate" when the bytes do not frame as DER sequences).
base::Result<std::vector<std::string>> SplitDerCertificates(std::string_view der);

// One DER certificate as x509.Certificate; `uri_strings` adds the
// "URIStrings" field (the URIs as text) that the parse built-ins carry.
base::Result<Value> CertificateJson(std::string_view der, bool uri_strings = true);

// One DER certificate signing request as x509.CertificateRequest.
base::Result<Value> CertificateRequestJson(std::string_view der);

// A private key as the Go record it parses to (*rsa.PrivateKey,
// *ecdsa.PrivateKey, ed25519.PrivateKey); null for other key types.
Value PrivateKeyJson(EVP_PKEY* key);

}  // namespace rego
