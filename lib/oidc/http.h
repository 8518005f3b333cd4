// A small HTTP GET client for fetching identity documents and asking
// platform APIs: bounded bodies, a deadline, no redirects, and an
// https-only rule that lets plain http through only to a loopback host.
//
//   oidc::HttpOptions o{.deadline = deadline, .max_body = 1 << 20};
//   o.headers.push_back({"Accept", "application/json"});
//   auto res = TRY(oidc::HttpGet("https://issuer.example/.well-known/openid-configuration", o));
//   if (res.status != 200) ...   // res.status_line is "404 Not Found"
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oidc {

using Deadline = std::chrono::system_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

struct HttpOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // The call fails once this moment has passed, connecting included.
  Deadline deadline = kNoDeadline;
  // A limit of its own per request; zero: only the deadline.
  std::chrono::milliseconds timeout{0};
  // Bodies above this fail the call, unless `truncate_body` keeps the first
  // `max_body` bytes instead.
  size_t max_body = 1 << 20;
  bool truncate_body = false;
  // Refuse plain http except to 127.0.0.0/8, ::1 and "localhost".
  bool https_only = true;
  // PEM certificates: when set, the only authorities trusted.
  std::string ca_pem;
  // Ignore proxy settings of the environment.
  bool direct = false;
};

struct HttpResponse {
  int status = 0;
  std::string status_line;  // "403 Forbidden"
  std::string body;
};

// Redirects are never followed (the answer comes back as it is); TLS 1.2 or
// later; only http and https. Transport failures carry curl's text, never a
// header value.
base::Result<HttpResponse> HttpGet(std::string_view url, const HttpOptions& opts);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace oidc
