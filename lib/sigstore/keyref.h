// Key references: the text a user gives to name a signing key. A file path
// (or a "file://" URL), an "http://" / "https://" URL or "env://NAME" (the
// variable holds the key itself) names a PEM private key, most often in the
// encrypted Sigstore format; PKCS #11 URIs and the KMS, Kubernetes and
// GitLab schemes are recognised and refused, since no client for them is
// built in.
//
//   auto signer = sigstore::SignerFromKeyRef("cosign.key", [] { return AskPassword(); });
//   TRY(auto sig, (*signer)->SignMessage(pae));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sigstore/keys.h"

namespace sigstore {

// The references LoadKeyRef reads, as its refusal of another names them.
inline constexpr std::string_view kSupportedKeyRefs =
    "a file path, file://PATH, http(s)://URL or env://VARIABLE";

// The scheme of a reference that names a kind of key store this library
// has no client for ("awskms://", "k8s://", "pkcs11:" ...), or none.
std::optional<std::string_view> UnsupportedKeyScheme(std::string_view ref);

// Asked at most once, and only when the key is encrypted.
using PasswordFunc = std::function<base::Result<std::string>()>;

// The private key a reference names. `hash` applies where the key kind
// allows a choice (ECDSA, RSA).
base::Result<PrivateKey> LoadKeyRef(std::string_view ref, const PasswordFunc& password);

base::Result<std::unique_ptr<Signer>> SignerFromKeyRef(std::string_view ref,
                                                       const PasswordFunc& password,
                                                       HashAlgorithm hash = HashAlgorithm::kSha256);

}  // namespace sigstore
