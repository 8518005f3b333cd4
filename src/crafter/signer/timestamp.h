// The RFC 3161 timestamp signer: has a signature time-stamped by the
// authority at a URL and returns the authority's DER time-stamp response.
//
//   auto ts = NewTimestampSigner("https://tsa.example/tsr");
//   TRY(auto der, ts.SignMessage(signature_bytes));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::crafter::signer {

class TimestampSigner {
 public:
  explicit TimestampSigner(std::string url) : url_(std::move(url)) {}
  // 30 seconds at most, no retries, at most 1 MiB of answer.
  base::Result<std::string> SignMessage(std::string_view data) const;

 private:
  std::string url_;
};

TimestampSigner NewTimestampSigner(std::string url);

}  // namespace qb::crafter::signer
