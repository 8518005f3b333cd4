#include "crafter/signer/timestamp.h"

#include "sigstore/timestamp.h"

namespace qb::crafter::signer {

TimestampSigner NewTimestampSigner(std::string url) { return TimestampSigner(std::move(url)); }

base::Result<std::string> TimestampSigner::SignMessage(std::string_view data) const {
  auto der = sigstore::FetchTimestamp(url_, data,
                                      {.timeout = std::chrono::seconds(30), .max_body = 1 << 20});
  if (!der) return base::Fail(base::Wrap("getting timestamp signature", der.error()));
  return der;
}

}  // namespace qb::crafter::signer
