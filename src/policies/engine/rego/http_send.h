// The `http.send` built-in of Rego policies, with the guard that restrictive
// evaluations pass through: only http and https URLs, no client-side TLS
// files or certificate checks switched off, the capability set's host
// allow-list checked on every hop (redirects included), a time-out and a cap
// on the response body, and the public-network guard when the evaluation
// asks for public targets only.
//
//   InstallHttpSend();   // once per process, before evaluations
//   // in a policy: resp := http.send({"method": "GET", "url": "https://quillbeam.dev/x"})
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "policies/engine/context.h"
#include "rego/value.h"

namespace qb::policies::engine::rego {

// Request keys that name client-side TLS material on the local machine.
inline constexpr std::string_view kRefusedRequestOptions[] = {
    "tls_ca_cert_file",     "tls_ca_cert_env_variable",
    "tls_client_cert_file", "tls_client_cert_env_variable",
    "tls_client_key_file",  "tls_client_key_env_variable",
};

inline constexpr std::chrono::seconds kDefaultHttpTimeout{30};
inline constexpr size_t kMaxResponseBody = 32u << 20;
inline constexpr int kMaxRedirects = 10;

// Registers the guarded http.send in the process-wide built-in table.
// Idempotent.
void InstallHttpSend();

// The request checks of restrictive mode, for one request operand: the URL
// scheme must be http or https, the refused options must be absent.
base::Status CheckHttpRequest(const ::rego::Value& request);

// The scheme of a URL as a lenient URL parser reads it (lower case, empty
// when the text has none); none when the text does not parse as a URL.
std::optional<std::string> UrlScheme(std::string_view url);

// A request of a non-Rego caller (plug-ins) through the same guard.
struct GuardedRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string> body;
};
struct GuardedResponse {
  long status_code = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};
// Decides whether one hop's URL (with its host) may be requested; its
// failure is the request's.
using HopCheck = std::function<base::Status(const std::string& url, const std::string& host)>;

// Sends the request with redirects followed by hand (at most 10): every hop
// is http or https, passes `check`, and goes through the public-network guard
// when `public_targets_only`. Time-out: the context's deadline; bodies over
// the cap fail.
base::Result<GuardedResponse> FetchGuarded(const Context& ctx, const GuardedRequest& request,
                                           const HopCheck& check, bool public_targets_only);

}  // namespace qb::policies::engine::rego
