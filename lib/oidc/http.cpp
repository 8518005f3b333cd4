#include "oidc/http.h"

#include <fmt/format.h>

#include "http/client.h"

namespace oidc {

bool IsLoopbackHost(std::string_view host) { return http::IsLoopbackHost(host); }

base::Result<HttpResponse> HttpGet(std::string_view url, const HttpOptions& opts) {
  auto parts = http::ParseUrl(url);
  if (!parts) return base::Fail("invalid URL");
  if (parts->scheme != "https" && parts->scheme != "http") {
    return base::Failf("unsupported URL scheme {:?}", parts->scheme);
  }
  if (opts.https_only && parts->scheme == "http" && !IsLoopbackHost(parts->host)) {
    return base::Failf("refusing plain http to {}: https is required", parts->host);
  }
  base::Context ctx = base::Context::Background();
  if (opts.deadline != kNoDeadline) {
    auto left = opts.deadline - std::chrono::system_clock::now();
    if (left <= left.zero()) return base::Fail("context deadline exceeded");
    ctx = ctx.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(left));
  }
  http::Request req{.url = std::string(url)};
  for (const auto& [name, value] : opts.headers) req.headers.emplace_back(name, value);
  http::Options o{.timeout = opts.timeout,
                  .max_body = opts.max_body,
                  .truncate_body = opts.truncate_body,
                  .proxy = opts.direct ? http::Proxy::kNone : http::Proxy::kEnvironment};
  if (!opts.ca_pem.empty()) {
    o.tls.ca_pem = opts.ca_pem;
    o.tls.replace_system_roots = true;
  }
  auto resp = http::Fetch(ctx, req, o);
  if (!resp) {
    if (http::IsKind(resp.error(), http::ErrorKind::kTooLarge))
      return base::Failf("response body exceeds {} bytes", opts.max_body);
    return base::Fail(http::ShortText(resp.error()));
  }
  HttpResponse out;
  out.status = resp->status;
  out.status_line = std::move(resp->status_line);
  out.body = std::move(resp->body);
  return out;
}

}  // namespace oidc
