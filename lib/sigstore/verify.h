// Verification of a Sigstore bundle against a trusted root: the signing
// certificate's chain for code signing, the DSSE signature by the
// certificate's key, and every RFC 3161 timestamp against the root's
// timestamp authorities. A verified timestamp proves the signature was made
// while the certificate was valid, so a stamped bundle's chain is checked at
// the certificate's issuing time; without one nothing proves when it was
// signed, and the chain is checked now.
//
//   TRY(auto root, sigstore::TrustedRootFromProto(root_message));
//   auto ok = sigstore::VerifyBundle(bundle_json, root);
//   if (!ok && base::Is(ok.error(), sigstore::kErrMissingMaterial)) ...
//   for (const auto& w : ok->warnings) log.Warn(w);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dev/sigstore/trustroot/v1/sigstore_trustroot.pb.h"
#include "sigstore/bundle.h"
#include "sigstore/x509.h"

namespace sigstore {

// Fixed failures, recognisable with base::Is through any wrapping.
extern const base::Error kErrMissingMaterial;  // "missing material"
extern const base::Error kErrInvalidBundle;    // "invalid bundle"
extern const base::Error
    kErrUnsupportedVerificationMaterial;  // "unsupported verification material"
extern const base::Error kErrOrganizationMismatch;
extern const base::Error kErrNoTSARoots;
extern const base::Error kErrTSAVerificationFailed;
extern const base::Error kErrTimestampOutsideTSAValidity;
extern const base::Error kErrSigningCertNotValidAtTime;
extern const base::Error kErrTSASignerNotConfigured;
// "signing time cannot be established": no timestamp, certificate expired.
extern const base::Error kErrSigningTimeUnknown;

struct TrustedRoot {
  // Key identifier (lower-case hex SHA-256 of the authority key identifier
  // that the issued certificates carry) to chain; the last certificate is
  // the root, those before it intermediates.
  std::map<std::string, std::vector<Certificate>> keys;
  // Authority name to chain: leaf first, root last.
  std::map<std::string, std::vector<Certificate>> timestamp_authorities;
};

// The `keys` identifier of a CA certificate: hex SHA-256 of its subject key
// identifier. Fails when it has none.
base::Result<std::string> KeyIdentifierOf(const Certificate& ca);

// Reads the published trusted-root message: each certificate authority's
// chain is keyed by KeyIdentifierOf its first certificate; each timestamp
// authority by its subject's common name, else its URI, else "tsa-<n>".
base::Result<TrustedRoot> TrustedRootFromProto(
    const dev::sigstore::trustroot::v1::TrustedRoot& root);
base::Result<dev::sigstore::trustroot::v1::TrustedRoot> ParseTrustedRootJson(std::string_view json);

// Chains given as PEM texts, as a control plane hands them out: for each
// identifier, the first certificate of each text in order. Empty texts are
// skipped; a text that is not PEM certificate text fails with "loading
// certificate from PEM: <cause>".
using PemChains = std::map<std::string, std::vector<std::string>>;
base::Result<TrustedRoot> TrustedRootFromPemChains(const PemChains& keys,
                                                   const PemChains& timestamp_authorities);

struct VerifyOptions {
  // When set, the signing certificate's subject must name exactly this one
  // organisation.
  std::string organization;
};

// What a verified bundle's signing certificate says, and what the caller
// should show beside the success.
struct Verification {
  std::vector<std::string> organizations;  // subject organisations
  std::vector<std::string> identities;     // URI and e-mail alternative names
  bool timestamped = false;                // every RFC 3161 timestamp verified
  // What the verified signature covers, the payload as raw bytes.
  std::string payload_type;
  std::string payload;
  std::vector<std::string> warnings;
};

// Verifies the bundle in protobuf JSON. Succeeds only when every check
// passes; an empty input is kErrMissingMaterial. A bundle without timestamp
// whose certificate has expired fails with kErrSigningTimeUnknown; one whose
// certificate is still valid verifies, with a warning when the root lists
// timestamp authorities (a stamp was expected and is missing).
base::Result<Verification> VerifyBundle(std::string_view bundle_json, const TrustedRoot& root,
                                        const VerifyOptions& options = {});

// The DSSE signature checked with the bundle's own certificate, nothing of
// where that certificate comes from: whether the bundle is self-consistent.
// kErrMissingMaterial when it carries no certificate (no key, or a key named
// by a hint only); "could not get verification material: ..." when the
// certificate does not parse.
base::Status VerifyOwnSignature(const Bundle& bundle);

// The timestamp part alone; kErrMissingMaterial when there is none.
base::Status VerifyTimestamps(const Bundle& bundle, const TrustedRoot& root);

}  // namespace sigstore
