// The HTTP side of Connect calls: a pool of lib/http clients that the
// method clients of any number of services share. Sequential calls go out
// on one pooled client and so reuse its connection; concurrent calls each
// take a client of their own from the pool.
//
//   connectproto::HttpClient http({.ca_file = "ca.pem"});
//   connectproto::UnaryMethod infoz(http, base + "/pkg.S/M", {});
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace connectproto {

struct HttpOptions {
  // An extra certificate authority (a PEM file or PEM text) trusted beside
  // the system roots.
  std::string ca_file;
  std::string ca_pem;
  // Proxies from the environment (http_proxy/HTTPS_PROXY..., NO_PROXY;
  // loopback never proxied) unless turned off.
  bool use_proxy_env = true;
  std::chrono::milliseconds connect_timeout{30000};
  // The deadline of a call whose context has none (sent as
  // Connect-Timeout-Ms like any other); zero: none.
  std::chrono::milliseconds call_timeout{0};
  // Longest wait for the next byte of an exchange (http::Options); zero:
  // no limit.
  std::chrono::milliseconds stall_timeout{0};
  // Largest answer body, counted after decompression.
  size_t max_response = 32u << 20;
};

// A handle: copies share one pool. Safe for concurrent calls.
class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});

  const HttpOptions& options() const;

  // One POST-style exchange on a pooled client: no redirect is followed,
  // only http and https are used, and the body is capped at `max_response`
  // (error answers at `max_error_body`). A body above its cap is cut at one
  // byte past it, so callers can tell an overlong answer.
  base::Result<http::Response> Do(const base::Context& ctx, const http::Request& req,
                                  size_t max_error_body) const;

  // Clients the pool has made so far; each keeps its connection alive
  // between the calls that use it.
  size_t PooledClients() const;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace connectproto
