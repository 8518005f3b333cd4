// A fake HTTP(S) API on 127.0.0.1 for the converter tests: handlers by path,
// every request recorded.
//
//   FakeAPI api;
//   api.Handle("/api/server/version", [](const auto&, auto& res) { res.set_content("10.4",
//   "text/plain"); }); Client c(api.URL(), "tok");
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "localserver/running.h"

namespace qb::converters::testing {

struct Recorded {
  std::string method, path, query, authorization, body;
  httplib::Params params;
};

class FakeAPI {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP, or HTTPS with the given certificate and key files.
  FakeAPI() : server_(std::make_unique<httplib::Server>()) { Start(); }
  FakeAPI(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {
    Start();
  }
  ~FakeAPI() { running_->Stop(); }

  void Handle(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handlers_.emplace_back(path, std::move(h));
  }
  std::string URL() const {
    return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
  }
  std::vector<Recorded> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Start() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard<std::mutex> l(mu_);
        std::string query;
        auto q = req.target.find('?');
        if (q != std::string::npos) query = req.target.substr(q + 1);
        requests_.push_back({req.method, req.path, query, req.get_header_value("Authorization"),
                             req.body, req.params});
        for (auto& [p, fn] : handlers_)
          if (p == req.path) h = fn;
      }
      if (h)
        h(req, res);
      else
        res.status = 404;
    };
    server_->Get(".*", route);
    server_->Post(".*", route);
    running_.emplace(*server_);
    port_ = running_->port();
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::optional<localserver::Running> running_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::vector<Recorded> requests_;
};

// A sleeper that records the waits and returns at once.
struct RecordingSleeper {
  std::shared_ptr<std::vector<int>> waits = std::make_shared<std::vector<int>>();
  std::function<bool(std::chrono::seconds)> Fn() const {
    auto w = waits;
    return [w](std::chrono::seconds s) {
      w->push_back(static_cast<int>(s.count()));
      return true;
    };
  }
};

// The tests never go through a proxy of the machine.
inline void ClearProxyEnv() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                        "all_proxy", "NO_PROXY", "no_proxy"})
    unsetenv(v);
}

}  // namespace qb::converters::testing
