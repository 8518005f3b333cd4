// The control plane's CAS-credentials service and the artifact store's
// check of the tokens it sees. Credentials tokens carry the role and, when
// asked for, the one digest they may touch; the artifact store accepts them
// beside the upload tokens of workflow runs.
//
//   fakecp::InstallCASCredentials(*cp);       // Get answers a fresh token
//   fakecp::InstallCASAccessCheck(*cas);      // Write/Read/Describe check it
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "fakecp/fakecp.h"

namespace qb::fakecp {

// Claims: {"exp", "kind": "cas-credentials", "role": "downloader"|"uploader",
// "digest": hex (scoped tokens only), "max_bytes" (when above 0)}.
std::string MintCASCredentialsToken(const std::string& role, const std::string& digest_hex,
                                    std::chrono::system_clock::time_point exp,
                                    int64_t max_bytes = 0);

// `max_bytes` gives the limit of the backend a call's uploads go to, which
// the token carries to the artifact store.
void InstallCASCredentials(FakeServer& cp, std::chrono::seconds ttl = std::chrono::seconds(600),
                           std::function<int64_t(const RecordedCall&)> max_bytes = {});

// Refuses calls without an unexpired token of either kind, writes with a
// token that is not an uploader's, a run token without its run, and any
// digest but its own to a digest-scoped token; a write is held to the
// token's "max_bytes".
void InstallCASAccessCheck(FakeServer& cas);

// The claims of the call's bearer token (read without verification).
std::optional<base::Json> BearerClaims(const RecordedCall& call);

}  // namespace qb::fakecp
