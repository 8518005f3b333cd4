#include "sigstore/keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "sigstore/openssl_util.h"
#include "sigstore/pem.h"

namespace sigstore {

using internal::PkeyCtxPtr;
using internal::PkeyPtr;
using internal::SslError;

namespace {

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

base::Result<KeyKind> KindOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyKind::kRsa;
    case EVP_PKEY_ED25519:
      return KeyKind::kEd25519;
    case EVP_PKEY_EC: {
      char curve[64] = {};
      size_t len = 0;
      if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                          &len)) {
        return base::Fail("unsupported elliptic curve");
      }
      std::string_view c(curve, len);
      if (c == "prime256v1" || c == "P-256") return KeyKind::kEcdsaP256;
      if (c == "secp384r1" || c == "P-384") return KeyKind::kEcdsaP384;
      if (c == "secp521r1" || c == "P-521") return KeyKind::kEcdsaP521;
      return base::Failf("unsupported elliptic curve {}", c);
    }
    default:
      return base::Fail("unsupported key type");
  }
}

// nullptr for Ed25519, which hashes inside the algorithm.
base::Result<const EVP_MD*> DigestFor(EVP_PKEY* key, HashAlgorithm hash) {
  KeyKind kind = TRY(KindOf(key));
  if (kind == KeyKind::kEd25519) return static_cast<const EVP_MD*>(nullptr);
  switch (hash) {
    case HashAlgorithm::kSha256:
      return EVP_sha256();
    case HashAlgorithm::kSha384:
      return EVP_sha384();
    case HashAlgorithm::kSha512:
      return EVP_sha512();
    case HashAlgorithm::kDefault:
      break;
  }
  switch (kind) {
    case KeyKind::kEcdsaP384:
      return EVP_sha384();
    case KeyKind::kEcdsaP521:
      return EVP_sha512();
    default:
      return EVP_sha256();
  }
}

}  // namespace

base::Result<PublicKey> PublicKey::FromDer(std::string_view der) {
  internal::ClearSslErrors();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return base::Fail(SslError("parsing public key"));
  PublicKey key(Share(k));
  TRY_WRAP("parsing public key", key.Kind());
  return key;
}

base::Result<PublicKey> PublicKey::FromPem(std::string_view pem) {
  auto blocks = TRY_WRAP("parsing public key", DecodePemBlocks(pem));
  for (const PemBlock& b : blocks) {
    if (b.type == "PUBLIC KEY") return FromDer(b.bytes);
  }
  return base::Fail("parsing public key: no PUBLIC KEY PEM block");
}

std::string PublicKey::ToDer() const {
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key_.get(), &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

std::string PublicKey::ToPem() const { return EncodePem("PUBLIC KEY", ToDer()); }

base::Result<KeyKind> PublicKey::Kind() const { return KindOf(key_.get()); }

base::Result<PrivateKey> PrivateKey::Generate(KeyKind kind) {
  internal::ClearSslErrors();
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::kEcdsaP256:
      k = EVP_EC_gen("P-256");
      break;
    case KeyKind::kEcdsaP384:
      k = EVP_EC_gen("P-384");
      break;
    case KeyKind::kEcdsaP521:
      k = EVP_EC_gen("P-521");
      break;
    case KeyKind::kRsa:
      k = EVP_RSA_gen(3072);
      break;
    case KeyKind::kEd25519:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (!k) return base::Fail(SslError("generating key"));
  return PrivateKey(Share(k));
}

base::Result<PrivateKey> PrivateKey::FromPkcs8Der(std::string_view der) {
  internal::ClearSslErrors();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return base::Fail(SslError("parsing PKCS #8 private key"));
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return base::Fail(SslError("parsing PKCS #8 private key"));
  PrivateKey key(Share(k));
  TRY_WRAP("parsing PKCS #8 private key", key.Kind());
  return key;
}

base::Result<std::string> PrivateKey::ToPkcs8Der() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  if (!info) return base::Fail(SslError("encoding private key"));
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return base::Fail(SslError("encoding private key"));
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_clear_free(buf, size_t(n));
  return out;
}

PublicKey PrivateKey::Public() const {
  // Round-trip through SubjectPublicKeyInfo so the public handle holds no
  // private material.
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key_.get(), &buf);
  const unsigned char* p = buf;
  EVP_PKEY* k = n > 0 ? d2i_PUBKEY(nullptr, &p, n) : nullptr;
  OPENSSL_free(buf);
  return PublicKey(Share(k));
}

base::Result<KeyKind> PrivateKey::Kind() const { return KindOf(key_.get()); }

base::Result<std::string> SignWithKey(const PrivateKey& key, std::string_view message,
                                      HashAlgorithm hash) {
  internal::ClearSslErrors();
  const EVP_MD* md = TRY_WRAP("signing", DigestFor(key.get(), hash));
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) {
    return base::Fail(SslError("signing"));
  }
  size_t len = 0;
  auto data = reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, message.size()) != 1) {
    return base::Fail(SslError("signing"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     message.size()) != 1) {
    return base::Fail(SslError("signing"));
  }
  sig.resize(len);
  return sig;
}

base::Status VerifyWithKey(const PublicKey& key, std::string_view signature,
                           std::string_view message, HashAlgorithm hash) {
  internal::ClearSslErrors();
  if (!key.get()) return base::Fail("verifying signature: no public key");
  const EVP_MD* md = TRY_WRAP("verifying signature", DigestFor(key.get(), hash));
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) {
    return base::Fail(SslError("verifying signature"));
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  internal::ClearSslErrors();
  if (rc != 1) return base::Fail("invalid signature");
  return base::Ok();
}

base::Result<std::string> KeySigner::SignMessage(std::string_view message) {
  return SignWithKey(key_, message, hash_);
}

base::Status KeyVerifier::VerifySignature(std::string_view signature,
                                          std::string_view message) const {
  return VerifyWithKey(key_, signature, message, hash_);
}

}  // namespace sigstore
