// Bytes and files named by a path, an HTTP(S) address or "env://NAME", as
// the attestation commands take their contract, material values and
// bundles.
//
//   std::string body = TRY(LoadFileOrURL("contract.yaml"));
//   auto res = TRY(GetPathForResource("https://example.test/sbom.json"));
//   Use(res.path);   // the fetched copy goes with `res`
#pragma once

#include <string>

#include "attestation/deps.h"
#include "base/error.h"
#include "policies/verifier/resource.h"

namespace qb::attestation {

struct HttpAnswer {
  long status = 0;
  std::string body;
};
// A GET within the remote-document limits (10 s to connect, 60 s in all,
// 16 MiB, up to 10 redirects); fails only when no answer came.
base::Result<HttpAnswer> HttpGet(const std::string& url);

bool IsHttpURL(const std::string& text);

// A local path (read) or an HTTP(S) address (an answer other than 2xx
// fails, so an error page is never taken for a contract); any other scheme
// fails with "invalid file scheme".
base::Result<std::string> LoadFileOrURL(const std::string& text);

using policies::ResourcePath;
using policies::UnrecognizedSchemeError;

// An existing path as it is; "env://NAME" or an HTTP(S) address fetched
// (within the remote-document limits) into a file of a fresh temporary
// folder "quillbeam-inflight-dir-*" that is removed with the returned
// handle. Failures are wrapped as "loading resource: ...".
base::Result<ResourcePath> GetPathForResource(const std::string& text);

}  // namespace qb::attestation
