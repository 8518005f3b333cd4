/*
 * Generates a key pair, signs a PKCS #10 request for it with its own private key, and returns the
 * key together with the request as PEM.
 */
#include "sigstore/csr.h"

#include <openssl/x509.h>

#include "sigstore/openssl_util.h"
#include "sigstore/pem.h"

namespace sigstore {

base::Result<CertificateRequest> CreateCertificateRequest(std::string_view common_name,
                                                          KeyKind kind) {
  PrivateKey key = TRY_WRAP("generating cert", PrivateKey::Generate(kind));
  // Clears errors left by earlier OpenSSL calls so that they do not show up in this function's
  // messages.
  internal::ClearSslErrors();
  std::unique_ptr<X509_REQ, internal::Deleter<X509_REQ_free>> req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // Version 0 is how PKCS #10 encodes version 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return base::Fail(internal::SslError("generating certificate request"));
  }
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
  const EVP_MD* md = kind == KeyKind::kEd25519 ? nullptr : EVP_sha256();
  if (X509_REQ_sign(req.get(), key.get(), md) <= 0) {
    return base::Fail(internal::SslError("generating certificate request"));
  }
  // A null pointer makes i2d_X509_REQ allocate the buffer, which is freed below once EncodePem has
  // read it.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return base::Fail(internal::SslError("generating certificate request"));
  std::string pem =
      EncodePem("CERTIFICATE REQUEST", std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return CertificateRequest{std::move(key), std::move(pem)};
}

}  // namespace sigstore
