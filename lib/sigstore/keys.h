// Public and private keys (ECDSA P-256/P-384/P-521, RSA, Ed25519) and the
// signer and verifier interfaces that DSSE and bundle code sign through.
//
//   TRY(auto key, sigstore::PrivateKey::Generate(sigstore::KeyKind::kEcdsaP256));
//   sigstore::KeySigner signer(key);
//   TRY(auto sig, signer.SignMessage(message));
//   TRY(sigstore::KeyVerifier(key.Public()).VerifySignature(sig, message));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace sigstore {

enum class KeyKind { kEcdsaP256, kEcdsaP384, kEcdsaP521, kRsa, kEd25519 };

// kDefault picks by key: SHA-256 for P-256 and RSA, SHA-384 for P-384,
// SHA-512 for P-521; Ed25519 signs the message itself and takes no hash.
enum class HashAlgorithm { kDefault, kSha256, kSha384, kSha512 };

class PublicKey {
 public:
  // SubjectPublicKeyInfo, as PEM ("PUBLIC KEY") or DER.
  static base::Result<PublicKey> FromPem(std::string_view pem);
  static base::Result<PublicKey> FromDer(std::string_view der);
  explicit PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  std::string ToDer() const;
  std::string ToPem() const;
  base::Result<KeyKind> Kind() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Private keys. Their bytes leave only through ToPkcs8Der (for the
// encrypted-key format); nothing here prints them.
class PrivateKey {
 public:
  static base::Result<PrivateKey> Generate(KeyKind kind);
  // Unencrypted PKCS #8 DER.
  static base::Result<PrivateKey> FromPkcs8Der(std::string_view der);
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  // The caller wipes the bytes after use.
  base::Result<std::string> ToPkcs8Der() const;
  PublicKey Public() const;
  base::Result<KeyKind> Kind() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // The raw signature over `message` (ASN.1 DER for ECDSA).
  virtual base::Result<std::string> SignMessage(std::string_view message) = 0;
  virtual base::Result<sigstore::PublicKey> PublicKey() = 0;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual base::Status VerifySignature(std::string_view signature,
                                       std::string_view message) const = 0;
};

// Signs with a private key held in memory.
class KeySigner : public Signer {
 public:
  explicit KeySigner(PrivateKey key, HashAlgorithm hash = HashAlgorithm::kDefault)
      : key_(std::move(key)), hash_(hash) {}
  base::Result<std::string> SignMessage(std::string_view message) override;
  base::Result<sigstore::PublicKey> PublicKey() override { return key_.Public(); }

 private:
  PrivateKey key_;
  HashAlgorithm hash_;
};

class KeyVerifier : public Verifier {
 public:
  explicit KeyVerifier(sigstore::PublicKey key, HashAlgorithm hash = HashAlgorithm::kDefault)
      : key_(std::move(key)), hash_(hash) {}
  base::Status VerifySignature(std::string_view signature, std::string_view message) const override;

 private:
  sigstore::PublicKey key_;
  HashAlgorithm hash_;
};

// Sign and verify in one step, for callers without a signer object.
base::Result<std::string> SignWithKey(const PrivateKey& key, std::string_view message,
                                      HashAlgorithm hash = HashAlgorithm::kDefault);
base::Status VerifyWithKey(const PublicKey& key, std::string_view signature,
                           std::string_view message, HashAlgorithm hash = HashAlgorithm::kDefault);

}  // namespace sigstore
