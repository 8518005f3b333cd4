#include "converters/http/rest_client.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "frame/update_notice.h"
#include "http/errors.h"

namespace qb::converters::http {

ClientOption WithLogger(base::Logger logger) {
  return [logger](RestClient& c) { c.logger_ = logger; };
}
ClientOption WithInsecure() {
  return [](RestClient& c) {
    c.http_options_.insecure = true;
    c.http_.reset();
  };
}
ClientOption WithSleeper(Sleeper sleeper) {
  return [sleeper](RestClient& c) { c.sleep_ = sleeper; };
}
ClientOption WithCAFile(std::string path) {
  return [path](RestClient& c) {
    c.http_options_.ca_file = path;
    c.http_.reset();
  };
}
ClientOption WithTimeLimit(std::chrono::milliseconds limit) {
  return [limit](RestClient& c) { c.time_limit_ = limit; };
}
ClientOption WithMaxPages(int64_t pages) {
  return [pages](RestClient& c) { c.max_pages_ = pages; };
}

RestClient::RestClient(std::string_view base_url, std::string token,
                       std::vector<ClientOption> options)
    : max_pages_(0),
      base_url_(TrimTrailingSlashes(std::string(base_url))),
      token_(std::move(token)),
      sleep_(RealSleeper()) {
  http_options_.max_body = kMaxAnswerBytes;
  for (const auto& o : options) o(*this);
  ctx_ = base::Context::Background().WithTimeout(time_limit_);
}

namespace {

// The time limit, and not the server, ended the request or its retries.
bool RanOut(const base::Error& err) {
  if (base::Is(err, DeadlineExceeded())) return true;
  const ::http::Failure* f = ::http::FailureOf(err);
  return f && f->deadline;
}

}  // namespace

base::Result<std::string> RestClient::Send(Request req, const std::string& path,
                                           const RetryPolicy& policy) {
  if (!token_.empty()) TRY(frame::update::RefuseCredentialsOverPlainHTTP(base_url_));
  if (!http_) http_.emplace(http_options_);
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.headers.emplace_back("Accept", "application/json");
  auto body = DoWithRetry(*http_, req, path, policy, logger_, sleep_, ctx_);
  if (!body && RanOut(body.error())) {
    return base::Fail(base::Wrapf(body.error(), "the transform's time limit of {} ran out: {}",
                                  base::FormatDuration(time_limit_)));
  }
  return body;
}

base::Status RestClient::CheckPageBound(int64_t pages, size_t records) const {
  if (max_pages_ <= 0 || pages < max_pages_) return base::Ok();
  // The caller says which list ("fetching endpoints: ...").
  return base::Failf(
      "the list stopped after {} pages ({} records), the most one list may take: the server "
      "kept announcing more",
      pages, records);
}

}  // namespace qb::converters::http
