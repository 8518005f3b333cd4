#include "connect/http_client.h"

#include <mutex>
#include <utility>
#include <vector>

namespace connectproto {

struct HttpClient::Pool {
  HttpOptions opts;
  http::Options http_opts;
  std::mutex mu;
  std::vector<std::unique_ptr<http::Client>> idle;
  size_t made = 0;
};

namespace {

// Idle clients kept beyond this are dropped with their connections.
constexpr size_t kMaxIdle = 32;

}  // namespace

HttpClient::HttpClient(HttpOptions opts) : pool_(std::make_shared<Pool>()) {
  pool_->opts = std::move(opts);
  http::Options& o = pool_->http_opts;
  o.connect_timeout = pool_->opts.connect_timeout;
  o.stall_timeout = pool_->opts.stall_timeout;
  o.max_redirects = 0;
  o.proxy = pool_->opts.use_proxy_env ? http::Proxy::kEnvironment : http::Proxy::kNone;
  o.tls.ca_file = pool_->opts.ca_file;
  o.tls.ca_pem = pool_->opts.ca_pem;
  o.decompress = true;
  o.truncate_body = true;
  o.max_body = pool_->opts.max_response + 1;
}

const HttpOptions& HttpClient::options() const { return pool_->opts; }

size_t HttpClient::PooledClients() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->made;
}

base::Result<http::Response> HttpClient::Do(const base::Context& ctx, const http::Request& req,
                                            size_t max_error_body) const {
  std::unique_ptr<http::Client> client;
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    if (!pool_->idle.empty()) {
      client = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    } else {
      pool_->made++;
    }
  }
  if (!client) client = std::make_unique<http::Client>();
  http::Options o = pool_->http_opts;
  o.max_error_body = max_error_body + 1;
  auto resp = client->Do(ctx, req, o);
  std::lock_guard<std::mutex> lock(pool_->mu);
  if (pool_->idle.size() < kMaxIdle) pool_->idle.push_back(std::move(client));
  return resp;
}

}  // namespace connectproto
