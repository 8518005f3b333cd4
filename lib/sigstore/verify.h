// Verification of a Sigstore bundle against a trusted root: the signing
// certificate's chain at its issuing time for code signing, the DSSE
// signature by the certificate's key, and every RFC 3161 timestamp against
// the root's timestamp authorities.
//
//   TRY(auto root, sigstore::TrustedRootFromProto(root_message));
//   if (auto ok = sigstore::VerifyBundle(bundle_json, root); !ok) {
//     if (base::Is(ok.error(), sigstore::kErrMissingMaterial)) ...
//   }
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

// Verifies the bundle in protobuf JSON. Succeeds only when every check
// passes; an empty input is kErrMissingMaterial.
base::Status VerifyBundle(std::string_view bundle_json, const TrustedRoot& root,
                          const VerifyOptions& options = {});

// The timestamp part alone; kErrMissingMaterial when there is none.
base::Status VerifyTimestamps(const Bundle& bundle, const TrustedRoot& root);

}  // namespace sigstore
