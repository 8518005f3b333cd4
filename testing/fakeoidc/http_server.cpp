/*
 * Answers test requests from a table of handlers keyed by path, behind one catch-all GET route.
 * Each request is copied into a Request, logged and matched under a mutex, and the handler then
 * runs with the mutex released. Handle() and requests() take the same mutex, so a test may call
 * them while the server is answering.
 */
#include "fakeoidc/http_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cctype>
#include <mutex>
#include <optional>

#include "localserver/running.h"

namespace fakeoidc {

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  // Built from *server, so it is declared after it: members are destroyed in reverse order and
  // this one goes first.
  std::optional<localserver::Running> running;
  mutable std::mutex mu;
  std::map<std::string, Handler> handlers;
  std::vector<Request> seen;
};

std::string Request::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> Request::Params(const std::string& name) const {
  std::vector<std::string> out;
  auto [b, e] = params.equal_range(name);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  // Stops serving while the mutex, handlers and log still exist, since dispatch reaches them
  // through a bare pointer.
  if (impl_ && impl_->running) impl_->running->Stop();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(const TLSFiles* tls) {
  auto impl = std::make_unique<Impl>();
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(tls->cert_path.c_str(), tls->key_path.c_str());
    if (!ssl->is_valid()) return base::Fail("cannot load the test server's certificate");
    impl->server = std::move(ssl);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  // Stays valid after impl is moved into the HttpServer below, because the move leaves the Impl at
  // the same heap address.
  Impl* raw = impl.get();
  auto dispatch = [raw](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.raw_query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      // Lower-cased names let Header() find a header however the client spelled it. When a header
      // is repeated, the last value seen replaces the earlier ones.
      std::string lower = k;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[lower] = v;
    }
    Handler h;
    {
      // The handler is copied out here and called after the lock ends, so it may itself call
      // Handle() or requests() without deadlock.
      std::lock_guard<std::mutex> lock(raw->mu);
      raw->seen.push_back(r);
      auto it = raw->handlers.find(req.path);
      if (it != raw->handlers.end()) h = it->second;
    }
    Response out = h ? h(r) : Response{.status = 404, .body = R"({"message":"404 Not Found"})"};
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type);
  };
  impl->server->Get(".*", dispatch);
  impl->running.emplace(*impl->server);
  const int port = impl->running->port();
  if (port <= 0) return base::Fail("cannot bind the test server");
  auto srv = std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  srv->port_ = port;
  srv->tls_ = tls != nullptr;
  return srv;
}

void HttpServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

std::string HttpServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

}  // namespace fakeoidc
