/*
 * Adds payload checks on top of the sigstore library's bundle verification, and builds the trusted
 * root that this verification works from. The signature comes first, so the payload's type and
 * content are looked at only once the bundle has verified, and a failure at either stage returns
 * an error in place of the Verification.
 */
#include "crafter/verifier/verifier.h"

#include "base/gotext.h"
#include "sigstore/dsse.h"
#include "sigstore/statement.h"

namespace qb::crafter::verifier {

const base::Error kErrUnsupportedPayloadType = base::Error::New("unsupported payload type");
const base::Error kErrNotAStatement = base::Error::New("the payload is not an in-toto statement");

base::Result<Verification> VerifyBundle(std::string_view bundle, const TrustedRoot& root,
                                        const VerifyOptions& options) {
  auto verified = TRY(sigstore::VerifyBundle(bundle, root, options));
  // A genuine signature over a note or a stray JSON document is no
  // attestation: policies and readers take the payload for a statement.
  if (verified.payload_type != sigstore::kInTotoPayloadType) {
    // The message names the offending type, while the fixed error travels along as the cause.
    return base::Fail(
        base::Error::WithCause(fmt::format("{} {}", kErrUnsupportedPayloadType.Message(),
                                           base::Quote(verified.payload_type)),
                               kErrUnsupportedPayloadType));
  }
  auto statement = sigstore::StatementFromJson(verified.payload);
  // Parsing and validation end in one status, so a payload that cannot be read and one that reads
  // but is invalid both fail below as kErrNotAStatement, each with its own cause.
  base::Status valid = statement ? sigstore::ValidateStatement(*statement)
                                 : base::Status(base::Fail(statement.error()));
  if (!valid) {
    return base::Fail(base::Error::Join({kErrNotAStatement, valid.error()}, ": "));
  }
  return verified;
}

base::Result<TrustedRoot> TrustedRootFromResponse(
    const controlplane::v1::GetTrustedRootResponse& response) {
  // An id without certificates still gets an entry, with an empty list.
  auto chains = [](const auto& map) {
    sigstore::PemChains out;
    for (const auto& [id, chain] : map) {
      out[id].assign(chain.certificates().begin(), chain.certificates().end());
    }
    return out;
  };
  return sigstore::TrustedRootFromPemChains(chains(response.keys()),
                                            chains(response.timestamp_authorities()));
}

}  // namespace qb::crafter::verifier
