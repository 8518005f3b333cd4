// RFC 3161 time stamps: building requests, reading responses and verifying
// a response against an authority's certificate chain, plus the HTTP
// exchange with an authority.
//
//   TRY(auto req, sigstore::CreateTimestampRequest(signature));
//   TRY(auto reply, sigstore::PostTimestampRequest(url, req));
//   TRY(auto info, sigstore::VerifyTimestampResponse(reply.body, signature, tsa_leaf,
//                                                    intermediates, roots));
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sigstore/x509.h"

namespace sigstore {

inline constexpr std::string_view kTimestampQueryMediaType = "application/timestamp-query";
inline constexpr std::string_view kTimestampReplyMediaType = "application/timestamp-reply";

struct TimestampRequestOptions {
  bool nonce = false;      // a random 64-bit nonce
  bool cert_req = false;   // ask the authority to embed its certificate
  std::string policy_oid;  // empty: none
};

// DER TimeStampReq whose message imprint is the SHA-256 digest of `data`.
base::Result<std::string> CreateTimestampRequest(std::string_view data,
                                                 const TimestampRequestOptions& options = {});

// A signer of a time-stamp token, as its SignerInfo names it.
struct TimestampSignerId {
  std::string issuer_der;
  std::string serial_bytes;  // big-endian magnitude
};

struct TimestampInfo {
  Time time;
  std::string serial_decimal;  // serial of the token, not of the signer
  std::string hashed_message;  // message imprint digest
  std::vector<TimestampSignerId> signers;
};

// Reads a DER TimeStampResp; a status other than granted fails.
base::Result<TimestampInfo> ParseTimestampResponse(std::string_view response_der);

// Checks the response's status, its signature by `tsa_leaf` (chained through
// `intermediates` to `roots` at the time of the stamp, for the time-stamping
// usage, which must be marked critical) and that its imprint is the digest
// of `signed_data`.
base::Result<TimestampInfo> VerifyTimestampResponse(std::string_view response_der,
                                                    std::string_view signed_data,
                                                    const Certificate& tsa_leaf,
                                                    std::span<const Certificate> intermediates,
                                                    std::span<const Certificate> roots);

struct HttpReply {
  long status = 0;
  std::string body;
};

struct PostOptions {
  std::chrono::milliseconds timeout{30000};
  size_t max_body = 1 << 20;  // longer answers are cut here
};

// POSTs `request_der` with "Content-Type: application/timestamp-query";
// any HTTP status is returned, transport failures are errors.
base::Result<HttpReply> PostTimestampRequest(const std::string& url, std::string_view request_der,
                                             const PostOptions& options = {});

// The whole exchange for a signature: data that is standard base64 text is
// decoded first; the request asks for a SHA-256 imprint with no nonce,
// policy or certificate; a reply with status 200 or 201 whose body reads as
// a time-stamp response is returned as DER. Any other status fails with
// "timestamp authority returned <status>: <body>".
base::Result<std::string> FetchTimestamp(const std::string& url, std::string_view data,
                                         const PostOptions& options = {});

}  // namespace sigstore
