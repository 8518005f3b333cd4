#include "converters/http/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "http/client.h"

namespace qb::converters::http {

struct Client::Impl {
  Options options;
  ::http::Client client;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

base::Result<Response> Client::Do(const Request& req, const base::Context& ctx) {
  const Options& o = impl_->options;
  ::http::Request r{.method = req.method, .url = req.url, .headers = req.headers, .body = req.body};
  r.has_body = req.method == "POST";
  auto resp = impl_->client.Do(ctx, r,
                               {.timeout = o.timeout,
                                .max_body = o.max_body,
                                .tls = {.ca_file = o.ca_file,
                                        .replace_system_roots = !o.ca_file.empty(),
                                        .insecure = o.insecure}});
  if (!resp) {
    const ::http::Failure* f = ::http::FailureOf(resp.error());
    bool cert = f && f->certificate;
    return base::Fail(
        base::Error::WithPayload(TransportError{cert}, resp.error().Message(), resp.error()));
  }
  return Response{resp->status, std::move(resp->body)};
}

void Client::Recycle(std::string&& body) { impl_->client.Recycle(std::move(body)); }

Sleeper RealSleeper() {
  return [](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  auto sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char ch : s) {
      if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '-' || ch == '_' || ch == '.' || ch == '~')
        out += ch;
      else if (ch == ' ')
        out += '+';
      else
        out += fmt::format("%{:02X}", ch);
    }
    return out;
  };
  std::string q;
  for (const auto& [k, v] : sorted) {
    if (!q.empty()) q += '&';
    q += escape(k) + "=" + escape(v);
  }
  return q;
}

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace qb::converters::http
