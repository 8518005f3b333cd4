#include "sigstore/encrypted_key.h"

#include <openssl/pem.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "sigstore/encoding.h"
#include "sigstore/openssl_util.h"
#include "sigstore/pem.h"

namespace sigstore {
namespace {

constexpr size_t kSaltSize = 32;
constexpr uint64_t kMaxScryptMemory = 128ull << 20;

// Wipes a string's buffer when it goes out of scope.
struct Wipe {
  std::string& s;
  ~Wipe() { sodium_memzero(s.data(), s.size()); }
};

base::Status InitSodium() {
  if (sodium_init() < 0) return base::Fail("initialising libsodium");
  return base::Ok();
}

base::Result<std::string> DeriveKey(std::string_view password, std::string_view salt,
                                    const ScryptParams& params) {
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  if (crypto_pwhash_scryptsalsa208sha256_ll(
          reinterpret_cast<const uint8_t*>(password.data()), password.size(),
          reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), params.n, params.r, params.p,
          reinterpret_cast<uint8_t*>(key.data()), key.size()) != 0) {
    sodium_memzero(key.data(), key.size());
    return base::Fail("deriving key: scrypt failed");
  }
  return key;
}

base::Result<std::string> B64Member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return base::Failf("missing {:?}", name);
  return TRY_WRAP(fmt::format("decoding {:?}", name), Base64Decode(it->get<std::string>()));
}

base::Result<ScryptParams> ReadParams(const nlohmann::json& kdf) {
  auto params = kdf.find("params");
  if (params == kdf.end() || !params->is_object()) return base::Fail("missing scrypt parameters");
  ScryptParams out;
  auto number = [&](const char* name, uint64_t& dst) -> base::Status {
    auto it = params->find(name);
    if (it == params->end() || !it->is_number_unsigned()) {
      return base::Failf("scrypt parameter {} is not a positive integer", name);
    }
    dst = it->get<uint64_t>();
    return base::Ok();
  };
  uint64_t r = 0, p = 0;
  TRY(number("N", out.n));
  TRY(number("r", r));
  TRY(number("p", p));
  if (r > UINT32_MAX || p > UINT32_MAX) return base::Fail("unsupported scrypt parameters");
  out.r = uint32_t(r);
  out.p = uint32_t(p);
  return out;
}

}  // namespace

base::Status CheckScryptParams(const ScryptParams& params) {
  bool power_of_two = params.n >= 2 && (params.n & (params.n - 1)) == 0;
  if (!power_of_two || params.r == 0 || params.p == 0 || params.p > 16 ||
      params.n > kMaxScryptMemory / 128 || params.r > kMaxScryptMemory / 128 / params.n) {
    return base::Failf("unsupported scrypt parameters (N={}, r={}, p={})", params.n, params.r,
                       params.p);
  }
  return base::Ok();
}

base::Result<std::string> EncryptWithPassword(std::string_view plaintext, std::string_view password,
                                              const ScryptParams& params) {
  TRY(InitSodium());
  TRY(CheckScryptParams(params));
  std::string salt(kSaltSize, '\0');
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce.data(), nonce.size());
  std::string key = TRY_WRAP("encrypting", DeriveKey(password, salt, params));
  Wipe wipe_key{key};
  std::string sealed(plaintext.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<uint8_t*>(sealed.data()),
                        reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                        reinterpret_cast<const uint8_t*>(nonce.data()),
                        reinterpret_cast<const uint8_t*>(key.data()));
  nlohmann::ordered_json doc = {
      {"kdf",
       {{"name", "scrypt"},
        {"params", {{"N", params.n}, {"r", params.r}, {"p", params.p}}},
        {"salt", Base64Encode(salt)}}},
      {"cipher", {{"name", "nacl/secretbox"}, {"nonce", Base64Encode(nonce)}}},
      {"ciphertext", Base64Encode(sealed)},
  };
  return doc.dump();
}

base::Result<std::string> DecryptWithPassword(std::string_view json, std::string_view password) {
  TRY(InitSodium());
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return base::Fail("encrypted key is not a JSON object");
  auto kdf = doc.find("kdf");
  auto cipher = doc.find("cipher");
  if (kdf == doc.end() || !kdf->is_object()) return base::Fail("encrypted key has no kdf");
  if (cipher == doc.end() || !cipher->is_object()) return base::Fail("encrypted key has no cipher");
  if (kdf->value("name", "") != "scrypt") return base::Fail("unsupported key derivation function");
  if (cipher->value("name", "") != "nacl/secretbox") return base::Fail("unsupported cipher");
  ScryptParams params = TRY(ReadParams(*kdf));
  TRY(CheckScryptParams(params));
  std::string salt = TRY(B64Member(*kdf, "salt"));
  std::string nonce = TRY(B64Member(*cipher, "nonce"));
  std::string sealed = TRY(B64Member(doc, "ciphertext"));
  if (nonce.size() != crypto_secretbox_NONCEBYTES) return base::Fail("nonce has the wrong size");
  if (sealed.size() < crypto_secretbox_MACBYTES) return base::Fail("ciphertext is too short");
  std::string key = TRY_WRAP("decrypting", DeriveKey(password, salt, params));
  Wipe wipe_key{key};
  std::string plain(sealed.size() - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(plain.data()),
                                 reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                                 reinterpret_cast<const uint8_t*>(nonce.data()),
                                 reinterpret_cast<const uint8_t*>(key.data())) != 0) {
    return base::Fail("decryption failed: wrong password or damaged key");
  }
  return plain;
}

base::Result<std::string> EncryptPrivateKey(const PrivateKey& key, std::string_view password,
                                            const ScryptParams& params) {
  std::string der = TRY(key.ToPkcs8Der());
  Wipe wipe_der{der};
  std::string json = TRY_WRAP("encrypting private key", EncryptWithPassword(der, password, params));
  return EncodePem(kEncryptedKeyPemType, json);
}

base::Result<PrivateKey> DecryptPrivateKey(std::string_view pem, std::string_view password) {
  auto blocks = TRY_WRAP("reading encrypted private key", DecodePemBlocks(pem));
  for (const PemBlock& b : blocks) {
    if (b.type != kEncryptedKeyPemType) continue;
    std::string der = TRY_WRAP("decrypting private key", DecryptWithPassword(b.bytes, password));
    Wipe wipe_der{der};
    return TRY_WRAP("decrypting private key", PrivateKey::FromPkcs8Der(der));
  }
  return base::Failf("reading encrypted private key: no {} PEM block", kEncryptedKeyPemType);
}

namespace {

struct PasswordArg {
  std::string_view password;
};

int PasswordCallback(char* buf, int size, int /*rwflag*/, void* u) {
  auto* arg = static_cast<PasswordArg*>(u);
  if (arg->password.size() > size_t(size)) return -1;
  std::memcpy(buf, arg->password.data(), arg->password.size());
  return int(arg->password.size());
}

bool IsPrivateKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || (type.size() > 12 && type.ends_with(" PRIVATE KEY"));
}

}  // namespace

base::Result<PrivateKey> LoadPrivateKeyPem(std::string_view pem, std::string_view password) {
  auto blocks = TRY_WRAP("reading private key", DecodePemBlocks(pem));
  for (const PemBlock& b : blocks) {
    if (b.type == kEncryptedKeyPemType) return DecryptPrivateKey(pem, password);
    if (!IsPrivateKeyType(b.type)) continue;
    // OpenSSL reads the other forms, legacy PEM encryption headers included;
    // hand it this one block so that a later block cannot be picked instead.
    std::string one = EncodePem(b.type, b.bytes);
    if (!b.headers.empty()) {
      std::string hdr;
      for (auto& [k, v] : b.headers) hdr += fmt::format("{}: {}\n", k, v);
      one.insert(one.find('\n') + 1, hdr + "\n");
    }
    internal::ClearSslErrors();
    auto bio = internal::MemBio(one);
    PasswordArg arg{password};
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, &arg);
    sodium_memzero(one.data(), one.size());
    if (!k) return base::Fail(internal::SslError("reading private key"));
    return PrivateKey(std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free));
  }
  return base::Fail("reading private key: no private key PEM block");
}

base::Result<KeyPair> GenerateKeyPair(std::string_view password, KeyKind kind,
                                      const ScryptParams& params) {
  PrivateKey key = TRY_WRAP("generating key pair", PrivateKey::Generate(kind));
  KeyPair pair;
  pair.private_pem = TRY_WRAP("generating key pair", EncryptPrivateKey(key, password, params));
  pair.public_pem = key.Public().ToPem();
  return pair;
}

}  // namespace sigstore
