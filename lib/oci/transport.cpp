#include "oci/transport.h"

#include <algorithm>
#include <cctype>

#include "http/client.h"
#include "oci/client.h"
#include "oci/reference.h"

namespace oci {

const base::Error kErrCanceled = base::Error::New("request canceled");

namespace internal {
namespace {

constexpr int kMaxRedirects = 5;
constexpr size_t kMaxIdle = 8;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct Transport::Conn {
  http::Client client;
};

std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Origin(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == url.npos) return "";
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == url.npos ? url.npos : end - start);
  if (authority.empty() || authority.find('@') != authority.npos) return "";
  return Lower(url.substr(0, start)) + Lower(authority);
}

bool AllowedScheme(std::string_view url) {
  std::string origin = Origin(url);
  if (origin.starts_with("https://")) return true;
  if (origin.starts_with("http://")) return IsLoopbackRegistry(origin.substr(7));
  return false;
}

Transport::Transport(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds timeout,
                     std::string user_agent)
    : connect_timeout_(connect_timeout), timeout_(timeout), user_agent_(std::move(user_agent)) {}

Transport::~Transport() = default;

std::unique_ptr<Transport::Conn> Transport::Take() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return std::make_unique<Conn>();
}

void Transport::Give(std::unique_ptr<Conn> c) const {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

base::Result<HttpResponse> Transport::Once(Conn& c, const HttpRequest& req, std::string_view url,
                                           bool with_auth, std::stop_token stop) const {
  const std::string u(url);
  http::Request r{.method = req.method, .url = u};
  for (const auto& h : req.headers) {
    size_t colon = h.find(':');
    std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(h.substr(0, colon), std::move(value));
  }
  if (with_auth && !req.authorization.empty())
    r.headers.emplace_back("Authorization", req.authorization);
  // A refusal only needs its error list.
  http::Options o{.connect_timeout = connect_timeout_,
                  .timeout = timeout_,
                  .max_body = req.max_body,
                  .max_error_body = std::min(req.max_body, kMaxErrorBytes),
                  .user_agent = user_agent_};
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::stop_callback on_stop(stop, [ctx] { ctx.Cancel(); });
  auto resp = c.client.Do(ctx, r, o);
  const std::string what = req.method + " " + u;
  if (!resp) {
    const http::Failure* f = http::FailureOf(resp.error());
    if (f && f->kind == http::ErrorKind::kCancelled)
      return base::Fail(base::Error::WithCause(what + ": request canceled", kErrCanceled));
    if (f && f->kind == http::ErrorKind::kTooLarge)
      return base::Failf("{}: response body exceeds {} bytes", what, f->limit);
    return base::Failf("{}: {}", what, http::ShortText(resp.error()));
  }
  HttpResponse out;
  out.status = resp->status;
  out.url = u;
  for (auto& [k, v] : resp->headers)
    if (out.headers.size() < 256) out.headers.emplace(k, std::move(v));
  out.body = std::move(resp->body);
  return out;
}

base::Result<HttpResponse> Transport::Do(const HttpRequest& req, std::stop_token stop) const {
  if (!AllowedScheme(req.url)) {
    return base::Failf("{} {}: refusing plain HTTP to a host that is not loopback", req.method,
                       req.url);
  }
  const std::string origin = Origin(req.url);
  std::string url = req.url;
  auto conn = Take();
  for (int hop = 0;; ++hop) {
    auto resp = Once(*conn, req, url, Origin(url) == origin, stop);
    if (!resp) return resp;  // the connection may be half-used: not given back
    if (resp->status < 300 || resp->status >= 400 || resp->status == 304) {
      Give(std::move(conn));
      return resp;
    }
    std::string location = resp->Header("location");
    std::string next = location.empty() ? "" : http::ResolveReference(url, location);
    if (next.empty()) {
      Give(std::move(conn));
      return resp;
    }
    if (hop + 1 >= kMaxRedirects) {
      return base::Failf("{} {}: stopped after {} redirects", req.method, req.url, kMaxRedirects);
    }
    std::string target(next);
    if (!AllowedScheme(target)) {
      return base::Failf("{} {}: refusing redirect to {}", req.method, req.url, Origin(target));
    }
    url = std::move(target);
  }
}

}  // namespace internal
}  // namespace oci
