// One HTTP exchange over libcurl for the registry client: caps on the body,
// time-outs, cancellation, and redirects followed by hand so credentials
// never leave the host they were meant for.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oci::internal {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Sent only while the request stays on the host of `url`.
  std::string authorization;
  size_t max_body = 0;
};

struct HttpResponse {
  long status = 0;
  std::string url;                                  // after redirects
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(std::string_view name) const;
};

// "scheme://host[:port]" of a URL, lower-cased; empty when unreadable.
std::string Origin(std::string_view url);
// True for https, and for http to a loopback host.
bool AllowedScheme(std::string_view url);

class Transport {
 public:
  Transport(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout,
            std::string user_agent);
  ~Transport();

  base::Result<HttpResponse> Do(const HttpRequest& req, std::stop_token stop) const;

 private:
  struct Conn;
  std::unique_ptr<Conn> Take() const;
  void Give(std::unique_ptr<Conn> c) const;
  base::Result<HttpResponse> Once(Conn& c, const HttpRequest& req, std::string_view url,
                                  bool with_auth, std::stop_token stop) const;

  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds timeout_;
  std::string user_agent_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace oci::internal
