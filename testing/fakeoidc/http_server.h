// A test HTTP server on 127.0.0.1 with handlers chosen by path, plain or
// over TLS. Handlers may be replaced while it runs.
//
//   auto srv = TRY(fakeoidc::HttpServer::Start());
//   srv->Handle("/repos/o/r/commits/abc", [](const fakeoidc::Request& r) {
//     return fakeoidc::Response{.status = 404, .body = R"({"message":"Not Found"})"};
//   });
//   srv->url();   // "http://127.0.0.1:40123"
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace fakeoidc {

struct Request {
  std::string method;
  std::string path;
  std::string raw_query;  // as sent, without "?"
  std::multimap<std::string, std::string> params;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string Header(const std::string& lower_name) const;
  std::vector<std::string> Params(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

struct TLSFiles {
  std::string cert_path;
  std::string key_path;
};

class HttpServer {
 public:
  // Plain http, or https with the given certificate and key files.
  static base::Result<std::unique_ptr<HttpServer>> Start(const TLSFiles* tls = nullptr);
  ~HttpServer();

  // Exact path match; unknown paths answer 404.
  void Handle(const std::string& path, Handler handler);
  std::string url() const;
  int port() const { return port_; }
  // Requests received so far, in order.
  std::vector<Request> requests() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace fakeoidc
