// The key-reference signer: a key the user names with `--key` (a file path,
// URL or env://VARIABLE of a PEM private key, usually in the encrypted
// Sigstore format),
// loaded on first use with the password from `QUILLBEAM_SIGNING_PASSWORD`,
// the terminal or standard input.
//
//   auto signer = keyref::NewSigner("cosign.key", logger);
//   auto sig = signer->SignMessage(pae);   // "initializing signer: ..." on failure
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "sigstore/keys.h"

namespace qb::crafter::signer::keyref {

// What `--key` takes in this build, as its help and its refusals say.
inline constexpr const char* kKeyReferencesTaken =
    "this build signs with a key from a file path, file://PATH, http(s)://URL or "
    "env://VARIABLE (the variable holding the key itself), with signserver://HOST/WORKER, or "
    "keyless when no key is given; KMS, Vault, Kubernetes, GitLab and PKCS #11 references are "
    "not supported";

// The password of the private key: the environment variable when set (even
// empty), else a line read without echo from the terminal, else the whole
// of standard input.
base::Result<std::string> GetPass();

class Signer : public sigstore::Signer {
 public:
  Signer(std::string key_ref, base::Logger logger)
      : key_ref_(std::move(key_ref)), logger_(std::move(logger)) {}

  base::Result<std::string> SignMessage(std::string_view message) override;
  // Valid after the first SignMessage.
  base::Result<sigstore::PublicKey> PublicKey() override;

 private:
  base::Status SetUp();

  std::string key_ref_;
  base::Logger logger_;
  std::mutex mu_;
  std::unique_ptr<sigstore::Signer> inner_;
};

std::unique_ptr<Signer> NewSigner(std::string key_ref, base::Logger logger);

}  // namespace qb::crafter::signer::keyref
