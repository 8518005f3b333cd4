// One HTTP client over libcurl for every caller: per-request time-outs, a
// cap on the body counted after decompression, a redirect policy that never
// leaves http/https, never downgrades from https and drops credentials when
// the host changes, proxies from the environment (either case, NO_PROXY,
// loopback never proxied), extra certificate authorities, client
// certificates, cancellation through base::Context, streamed bodies with
// progress, and connections kept between the requests of one client.
//
//   http::Client client;
//   auto resp = client.Do(ctx, {.url = "https://example.com/x"},
//                         {.timeout = std::chrono::seconds(30), .max_body = 8 << 20});
//   if (!resp && http::IsKind(resp.error(), http::ErrorKind::kTimeout)) ...
//
// A Client is used by one thread at a time; keep one per thread (or a pool)
// to reuse connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/errors.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Certificate authorities and the client's own certificate.
struct TlsOptions {
  // Extra authorities as a PEM file or PEM text; trusted beside the system
  // roots, or in their place with `replace_system_roots`.
  std::string ca_file;
  std::string ca_pem;
  bool replace_system_roots = false;
  // The client certificate and its key, as files or PEM text.
  std::string cert_file, cert_pem, key_file, key_pem;
  // Accept any server certificate (TLS 1.2 or later is still required).
  bool insecure = false;
};

enum class Proxy {
  kEnvironment,  // http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy, NO_PROXY
  kNone,
  kExplicit,  // Options::proxy_url
};

// The addresses a host may be reached at, chosen and checked by the caller
// (a connection guard): the client then connects only to one of them, never
// resolves the name itself, goes through no proxy and keeps no connection.
using ResolveFunc = std::function<base::Result<std::vector<std::string>>(
    const base::Context&, const std::string& host, int port)>;

struct Options {
  std::chrono::milliseconds connect_timeout{30000};
  // The whole exchange, redirects included; zero: only the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Longest wait for the next byte moved either way, from the request's
  // start on (a piece of the request, an answer's header line, a piece of
  // its body): a server that stops sending fails with kTimeout "no data
  // from the server for 30s". Zero: no limit.
  std::chrono::milliseconds stall_timeout{0};
  // Bodies above this fail with kTooLarge (counted after decompression);
  // zero: no cap. `max_error_body` caps answers of status 300 and up when set.
  size_t max_body = 0;
  size_t max_error_body = 0;
  // Keep the first `max_body` bytes of a longer body instead of failing.
  bool truncate_body = false;
  // Redirects followed; zero answers a 3xx as it is.
  int max_redirects = 0;
  // Plain http only to a loopback host.
  bool https_only = false;
  Proxy proxy = Proxy::kEnvironment;
  std::string proxy_url;
  TlsOptions tls;
  // Ask for and undo gzip/deflate/br encoding.
  bool decompress = false;
  std::string user_agent;
  // Refuse to ask the host at all; a redirect target is checked too.
  std::function<base::Status(const std::string& url)> check_url;
  ResolveFunc resolve;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  bool has_body = false;  // send `body` even when empty (a POST of nothing)
  // Streaming: each piece of a 2xx answer's body as it arrives (nothing is
  // collected; other answers are, within their cap); a failure ends the
  // transfer with that error.
  std::function<base::Status(std::string_view)> on_body;
  // Bytes received so far and the announced total (0 when unknown).
  std::function<void(uint64_t received, uint64_t total)> on_progress;
};

struct Response {
  int status = 0;
  std::string status_line;  // "404 Not Found"
  Headers headers;          // names in lower case, in the order received
  std::string body;
  std::string url;  // after redirects

  // The first value of a header, "" when absent; `name` in any case.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Any answer is a Response (a 404 too); transport failures, refusals of
  // the policy and caps are errors carrying http::Failure.
  base::Result<Response> Do(const base::Context& ctx, const Request& req, const Options& opts);

  // Hands back a body the caller is done with: the next answer is read into
  // its memory instead of fresh memory.
  void Recycle(std::string&& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request with a fresh client.
base::Result<Response> Fetch(const base::Context& ctx, const Request& req, const Options& opts);

// True for 127.0.0.0/8, ::1 and "localhost" (brackets allowed).
bool IsLoopbackHost(std::string_view host);

// The proxy `url` goes through by the environment's rules, "" for none.
std::string ProxyFor(std::string_view url);

// Parts of an absolute URL; none when it does not parse.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  int port = 0;        // the scheme's default when absent
};
std::optional<UrlParts> ParseUrl(std::string_view url);
// `ref` (a Location value) resolved against `base`; "" when either is unreadable.
std::string ResolveReference(std::string_view base, std::string_view ref);

}  // namespace http
