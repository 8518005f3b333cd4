// Key references: the text a user gives to name a signing key. A file path
// (or a "file://" URL) or an "http://" / "https://" URL names a PEM private
// key, most often in the encrypted Sigstore format; PKCS #11 URIs and the
// KMS, Kubernetes and GitLab schemes are recognised and refused, since no
// client for them is built in.
//
//   auto signer = sigstore::SignerFromKeyRef("cosign.key", [] { return AskPassword(); });
//   TRY(auto sig, (*signer)->SignMessage(pae));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sigstore/keys.h"

namespace sigstore {

// Asked at most once, and only when the key is encrypted.
using PasswordFunc = std::function<base::Result<std::string>()>;

// The private key a reference names. `hash` applies where the key kind
// allows a choice (ECDSA, RSA).
base::Result<PrivateKey> LoadKeyRef(std::string_view ref, const PasswordFunc& password);

base::Result<std::unique_ptr<Signer>> SignerFromKeyRef(std::string_view ref,
                                                       const PasswordFunc& password,
                                                       HashAlgorithm hash = HashAlgorithm::kSha256);

}  // namespace sigstore
