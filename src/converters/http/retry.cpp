#include "converters/http/retry.h"

#include <fmt/format.h>

#include <optional>

namespace qb::converters::http {

const base::Error& ContextCanceled() {
  static const base::Error kErr = base::Error::New("context canceled");
  return kErr;
}

const base::Error& DeadlineExceeded() {
  static const base::Error kErr = base::Error::New("context deadline exceeded");
  return kErr;
}

base::Result<std::string> DoWithRetry(Client& client, const Request& req, const std::string& path,
                                      const RetryPolicy& policy, const base::Logger& logger,
                                      const Sleeper& sleep, const base::Context& ctx) {
  constexpr int kAttempts = 3;
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const std::chrono::seconds wait(1 << (attempt - 1));
    const std::string retry_in = fmt::format("{}s", wait.count());
    auto resp = client.Do(req, ctx);
    if (!resp) {
      const TransportError* te = base::As<TransportError>(resp.error());
      std::string text = fmt::format("executing request to {}: {}", path, resp.error().Message());
      if (te && te->certificate && !policy.certificate_hint.empty()) {
        return base::Fail(base::Error::WithCause(text + policy.certificate_hint, resp.error()));
      }
      if (!policy.retry_transport) return base::Fail(base::Error::WithCause(text, resp.error()));
      logger.Warn("transport error, retrying request",
                  {{"error", resp.error()}, {"attempt", attempt}, {"retry_in", retry_in}});
      last = base::Error::WithCause(text, resp.error());
    } else if (resp->status == 200) {
      return std::move(resp->body);
    } else if (resp->status == 429 || resp->status >= 500) {
      logger.Warn("retrying request",
                  {{"status", resp->status}, {"attempt", attempt}, {"retry_in", retry_in}});
      last = policy.status_error(resp->status, std::move(resp->body), path);
    } else {
      return base::Fail(policy.status_error(resp->status, std::move(resp->body), path));
    }
    // A wait that would end past the deadline is not begun.
    if (auto e = ctx.Err()) return base::Fail(base::Wrap("waiting to retry", *e));
    if (ctx.HasDeadline() && base::Context::Clock::now() + wait > ctx.Deadline())
      return base::Fail(base::Wrap("waiting to retry", DeadlineExceeded()));
    if (!sleep(wait)) return base::Fail(ContextCanceled());
  }
  return base::Fail(base::Wrap("max retries exceeded", *last));
}

}  // namespace qb::converters::http
