// The small HTTP client of the converters, over lib/http: 30 s per request,
// proxies from the usual environment variables, TLS 1.2 or later, HTTP/2
// where the server offers it, connections kept between requests, redirects
// not followed. The insecure variant skips verifying the server certificate.
//
//   http::Client c({.insecure = false});
//   auto r = c.Do({.method = "GET", .url = u, .headers = {{"Accept", "application/json"}}});
//   if (!r && base::As<http::TransportError>(r.error())->certificate) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qb::converters::http {

struct Options {
  bool insecure = false;
  std::chrono::seconds timeout{30};
  // Answers above this fail; zero: no cap.
  size_t max_body = 0;
  // A PEM bundle trusted in place of the system's (tests).
  std::string ca_file;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Room a Response body leaves after its end, so that a JSON parser which
// reads a few bytes past the text can read it where it lies.
inline constexpr size_t kBodyPadding = 64;

struct Response {
  int status = 0;
  std::string body;
};

// Payload of a failure to exchange a request; `certificate` marks a server
// certificate that did not verify.
struct TransportError {
  bool certificate = false;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  // A transport failure carries TransportError; any answer is a Response.
  base::Result<Response> Do(const Request& req,
                            const base::Context& ctx = base::Context::Background());
  // Hands back a body the caller is done with: the next answer is read into
  // its memory instead of fresh memory.
  void Recycle(std::string&& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits between attempts; returns false when the wait was cut short and the
// operation must stop. Tests inject one that records and returns at once.
using Sleeper = std::function<bool(std::chrono::seconds)>;
Sleeper RealSleeper();

// Form encoding of query parameters in ascending order of name: blanks as
// "+", reserved characters percent-escaped ("," as %2C, ":" as %3A).
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

// `url` without its trailing slashes.
std::string TrimTrailingSlashes(std::string url);

}  // namespace qb::converters::http
