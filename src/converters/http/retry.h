// The request loop both converter clients share: up to three attempts, a
// wait of 1, 2 and 4 s after each failed one (the last included), retrying
// status 429 and 5xx answers and, where the client asks, transport failures
// other than an unverified certificate.
//
//   RetryPolicy p{.retry_transport = false, .status_error = MakeAPIError};
//   std::string body = TRY(DoWithRetry(client, req, "/api/x", p, logger, sleeper));
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "converters/http/client.h"

namespace qb::converters::http {

struct RetryPolicy {
  // Retry transport failures (never one of certificate verification).
  bool retry_transport = false;
  // Appended to the failure of an unverified server certificate.
  std::string certificate_hint;
  // The typed error of an answer that is not 200.
  std::function<base::Error(int status, std::string body, std::string path)> status_error;
};

// The body of a 200 answer, or the failure; `ctx` bounds the requests and
// the waits between them.
base::Result<std::string> DoWithRetry(Client& client, const Request& req, const std::string& path,
                                      const RetryPolicy& policy, const base::Logger& logger,
                                      const Sleeper& sleep, const base::Context& ctx);

// A wait not begun because it would end past the deadline.
const base::Error& DeadlineExceeded();

// The failure of a wait cut short.
const base::Error& ContextCanceled();

}  // namespace qb::converters::http
