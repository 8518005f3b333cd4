#include "runnerctx/http.h"

#include <fmt/format.h>

#include <thread>

#include "base/sent_secrets.h"
#include "frame/update_notice.h"
#include "http/client.h"

namespace qb::runnerctx {

base::Status SleepContext(const base::Context& ctx, std::chrono::nanoseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (true) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return base::Ok();
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(20)));
  }
}

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

struct HttpClient::Impl {
  HttpOptions options;
  http::Client client;
};

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

base::Result<HttpResponse> HttpClient::Get(
    const base::Context& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  for (const auto& [name, value] : headers) {
    if (base::IsCredentialHeader(name)) {
      TRY(frame::update::RefuseCredentialsOverPlainHTTP(url));
      break;
    }
  }
  const HttpOptions& o = impl_->options;
  auto resp = impl_->client.Do(ctx, {.url = url, .headers = headers},
                               {.timeout = o.timeout,
                                .max_body = o.max_body,
                                .tls = {.insecure = o.insecure},
                                .decompress = true});
  if (!resp) {
    if (http::IsKind(resp.error(), http::ErrorKind::kTooLarge))
      return base::Failf("response body exceeds the limit of {} bytes", o.max_body);
    return base::Fail(resp.error());
  }
  HttpResponse out;
  out.status = resp->status;
  for (auto& [k, v] : resp->headers) out.header[k].push_back(std::move(v));
  out.body = std::move(resp->body);
  return out;
}

base::Error PageBoundError(std::string_view what, int pages, size_t items) {
  return base::Errorf(
      "failed to {}: stopped after {} pages ({} items), the most one list may take: the server "
      "kept announcing a next page",
      what, pages, items);
}

namespace {

std::string Escape(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~' || (keep_slash && ch == '/')) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

}  // namespace qb::runnerctx
