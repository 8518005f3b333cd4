// Bytes and files named by a path, an HTTP(S) address or "env://NAME", as
// the attestation commands take their contract, material values and
// bundles.
//
//   std::string body = TRY(LoadFileOrURL("contract.yaml"));
//   std::string path = TRY(GetPathForResource("https://example.test/sbom.json"));
#pragma once

#include <string>

#include "attestation/deps.h"
#include "base/error.h"

namespace qb::attestation {

struct HttpAnswer {
  long status = 0;
  std::string body;
};
// A plain GET; fails only when no answer came.
base::Result<HttpAnswer> HttpGet(const std::string& url);

bool IsHttpURL(const std::string& text);

// A local path (read) or an HTTP(S) address (an answer other than 2xx
// fails, so an error page is never taken for a contract); any other scheme
// fails with "invalid file scheme".
base::Result<std::string> LoadFileOrURL(const std::string& text);

// Marks the refusal of a scheme the loader does not know.
struct UnrecognizedSchemeError {
  std::string scheme;
};

// An existing path as it is; "env://NAME" or an HTTP(S) address fetched into
// a file of a fresh temporary folder "quillbeam-inflight-dir-*", named after
// the last element of the text. The file appears under that name only once
// it is complete. Failures are wrapped as "loading resource: ...".
base::Result<std::string> GetPathForResource(const std::string& text);

}  // namespace qb::attestation
