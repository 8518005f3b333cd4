// Sigstore bundles (the generated dev::sigstore::bundle::v1::Bundle):
// JSON reading and writing, media types, the conversions between a bundle
// and a DSSE envelope, and the verification content a bundle carries.
//
//   TRY(auto bundle, sigstore::BundleFromDSSEEnvelope(envelope));
//   bundle.mutable_verification_material()->mutable_certificate()->set_raw_bytes(der);
//   TRY(auto json, sigstore::BundleToJson(bundle));
//   TRY(auto back, sigstore::ParseBundleJson(json));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "dev/sigstore/bundle/v1/sigstore_bundle.pb.h"
#include "sigstore/dsse.h"
#include "sigstore/x509.h"

namespace sigstore {

using Bundle = dev::sigstore::bundle::v1::Bundle;

// What bundles of version 0.3 are written with.
inline constexpr std::string_view kBundleMediaType03 =
    "application/vnd.dev.sigstore.bundle+json;version=0.3";
// The other names that are read.
inline constexpr std::string_view kBundleMediaType03Canonical =
    "application/vnd.dev.sigstore.bundle.v0.3+json";
inline constexpr std::string_view kBundleMediaType02 =
    "application/vnd.dev.sigstore.bundle+json;version=0.2";
inline constexpr std::string_view kBundleMediaType01 =
    "application/vnd.dev.sigstore.bundle+json;version=0.1";

// Protobuf JSON, strictly: an unknown member fails. Nothing else is checked.
base::Result<Bundle> ParseBundleJson(std::string_view json);

// Compact protobuf JSON with camel-case names.
base::Result<std::string> BundleToJson(const Bundle& bundle);

// A known media type, verification material present, and content (a
// message signature or a DSSE envelope with at least one signature).
base::Status ValidateBundle(const Bundle& bundle);

// Media type 0.3, the envelope's payload, payload type and first signature
// (decoded from base64, key id kept), empty verification material.
base::Result<Bundle> BundleFromDSSEEnvelope(const Envelope& envelope);

// The DSSE content as an envelope with one signature. Signature bytes that
// are themselves base64 text (as some earlier signers stored them) are
// decoded first. Fails when the bundle has no DSSE content or no signature.
base::Result<Envelope> DSSEEnvelopeFromBundle(const Bundle& bundle);

// Replaces a first signature that holds base64 text by its decoded bytes;
// leaves every other bundle unchanged.
void FixSignatureInBundle(Bundle& bundle);

// Reads a bundle (non-empty media type) or else a plain DSSE envelope.
base::Result<Envelope> ExtractDSSEEnvelope(std::string_view bytes);

// The key a bundle is verified with: a certificate (or the first one of a
// chain, as older bundles carry it) or the hint of a public key.
struct PublicKeyHint {
  std::string hint;
};
using VerificationContent = std::variant<Certificate, PublicKeyHint>;

// nullopt when the bundle carries no certificate, chain or key; an error
// when the certificate does not parse.
base::Result<std::optional<VerificationContent>> GetVerificationContent(const Bundle& bundle);

// The signature the bundle's timestamps cover: the first DSSE signature or
// the message signature.
base::Result<std::string> GetSignatureBytes(const Bundle& bundle);

}  // namespace sigstore
