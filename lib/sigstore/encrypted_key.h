// Password-protected private keys in the Sigstore PEM format: a PEM block
// "ENCRYPTED SIGSTORE PRIVATE KEY" whose body is JSON naming an scrypt key
// derivation and a NaCl secretbox around the PKCS #8 DER key.
//
//   TRY(auto pair, sigstore::GenerateKeyPair(password));   // P-256
//   write(pair.private_pem); write(pair.public_pem);
//   TRY(auto key, sigstore::LoadPrivateKeyPem(pem_text, password));
//
// Passwords and key bytes never appear in error texts; buffers that held
// them are wiped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sigstore/keys.h"

namespace sigstore {

inline constexpr std::string_view kEncryptedKeyPemType = "ENCRYPTED SIGSTORE PRIVATE KEY";

struct ScryptParams {
  uint64_t n = 65536;
  uint32_t r = 8;
  uint32_t p = 1;
};

// The largest parameters accepted from a file: 128 * N * r bytes of memory
// at most 128 MiB (N = 131072 with r = 8), p at most 16. Larger values are
// refused before any memory is taken.
base::Status CheckScryptParams(const ScryptParams& params);

// Encrypts arbitrary bytes into the JSON body (the "kdf", "cipher" and
// "ciphertext" members) and back.
base::Result<std::string> EncryptWithPassword(std::string_view plaintext, std::string_view password,
                                              const ScryptParams& params = {});
base::Result<std::string> DecryptWithPassword(std::string_view json, std::string_view password);

// The PEM text of `key` in the encrypted format.
base::Result<std::string> EncryptPrivateKey(const PrivateKey& key, std::string_view password,
                                            const ScryptParams& params = {});

// Reads the encrypted format only.
base::Result<PrivateKey> DecryptPrivateKey(std::string_view pem, std::string_view password);

// Reads the first private-key block of `pem`: the encrypted Sigstore format,
// or PKCS #8 ("PRIVATE KEY", "ENCRYPTED PRIVATE KEY"), or the legacy
// "EC PRIVATE KEY" / "RSA PRIVATE KEY" forms with or without legacy PEM
// encryption, using `password` where the block is encrypted.
base::Result<PrivateKey> LoadPrivateKeyPem(std::string_view pem, std::string_view password);

struct KeyPair {
  std::string private_pem;  // encrypted Sigstore format
  std::string public_pem;   // "PUBLIC KEY"
};

base::Result<KeyPair> GenerateKeyPair(std::string_view password, KeyKind kind = KeyKind::kEcdsaP256,
                                      const ScryptParams& params = {});

}  // namespace sigstore
