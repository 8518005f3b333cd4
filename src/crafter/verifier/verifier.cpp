#include "crafter/verifier/verifier.h"

namespace qb::crafter::verifier {

base::Result<TrustedRoot> TrustedRootFromResponse(
    const controlplane::v1::GetTrustedRootResponse& response) {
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
