// Verification of a stored attestation bundle against the control plane's
// trusted root: the signing certificate chains to a listed CA, the DSSE
// envelope carries its signature, every timestamp comes from a listed
// authority, and what is signed is an in-toto statement. The signature
// checks and their fixed errors are the sigstore library's.
//
//   auto root = TRY(TrustedRootFromResponse(get_trusted_root_response));
//   auto ok = VerifyBundle(bundle_json, root);
//   if (!ok && base::Is(ok.error(), kErrMissingMaterial)) ...   // nothing to verify with
#pragma once

#include <string_view>

#include "controlplane/v1/signing.pb.h"
#include "sigstore/verify.h"

namespace qb::crafter::verifier {

using sigstore::TrustedRoot;
using sigstore::Verification;
using sigstore::VerifyOptions;

inline const base::Error& kErrMissingMaterial = sigstore::kErrMissingMaterial;
inline const base::Error& kErrInvalidBundle = sigstore::kErrInvalidBundle;
inline const base::Error& kErrUnsupportedVerificationMaterial =
    sigstore::kErrUnsupportedVerificationMaterial;
inline const base::Error& kErrOrganizationMismatch = sigstore::kErrOrganizationMismatch;
inline const base::Error& kErrNoTSARoots = sigstore::kErrNoTSARoots;
inline const base::Error& kErrTSAVerificationFailed = sigstore::kErrTSAVerificationFailed;
inline const base::Error& kErrTimestampOutsideTSAValidity =
    sigstore::kErrTimestampOutsideTSAValidity;
inline const base::Error& kErrSigningCertNotValidAtTime = sigstore::kErrSigningCertNotValidAtTime;
inline const base::Error& kErrTSASignerNotConfigured = sigstore::kErrTSASignerNotConfigured;
inline const base::Error& kErrSigningTimeUnknown = sigstore::kErrSigningTimeUnknown;
// "unsupported payload type": the bundle signs something other than in-toto.
extern const base::Error kErrUnsupportedPayloadType;
// "the payload is not an in-toto statement"
extern const base::Error kErrNotAStatement;

// The signing service's answer: each PEM text contributes its first
// certificate ("loading certificate from PEM: ..." when it has none).
base::Result<TrustedRoot> TrustedRootFromResponse(
    const controlplane::v1::GetTrustedRootResponse& response);

// The signature checks of sigstore::VerifyBundle, then the payload: its type
// must be in-toto ("unsupported payload type \"text/plain\"") and it must
// read as a valid in-toto statement ("the payload is not an in-toto
// statement: <cause>").
base::Result<Verification> VerifyBundle(std::string_view bundle, const TrustedRoot& root,
                                        const VerifyOptions& options = {});

inline base::Status VerifyTimestamps(const sigstore::Bundle& bundle, const TrustedRoot& root) {
  return sigstore::VerifyTimestamps(bundle, root);
}

}  // namespace qb::crafter::verifier
