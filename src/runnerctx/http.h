// What both provider clients stand on: a GET over libcurl that keeps its
// connections, takes proxies from the environment, gives up after 30 s,
// follows no redirect (requests carry a token), caps the body it reads, and
// ends early when the caller's context does; and the injectable wait and
// clock through which every pause of a fetch goes, so tests never sleep.
//
//   HttpClient c({.insecure = false});
//   auto r = TRY(c.Get(ctx, url, {{"Accept", "application/json"}}));
//   TRY(SleepContext(ctx, std::chrono::seconds(2)));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runnerctx/fetcher/errors.h"

namespace qb::runnerctx {

// Waits `d`, or fails with the context's error as soon as it ends.
using SleepFunc = std::function<base::Status(const base::Context&, std::chrono::nanoseconds)>;
base::Status SleepContext(const base::Context& ctx, std::chrono::nanoseconds d);

using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

struct HttpOptions {
  // Accept any server certificate (TLS 1.2 or later still required).
  bool insecure = false;
  // The whole exchange; 0 for none (connecting still gives up after 30 s).
  std::chrono::seconds timeout{30};
  size_t max_body = size_t{16} << 20;
};

struct HttpResponse {
  int status = 0;
  fetcher::Header header;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Any answer is a response; a transport failure, a body over the cap or an
  // ended context is an error.
  base::Result<HttpResponse> Get(const base::Context& ctx, const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Pages of one list a provider client takes at most (100,000 items at 100 a
// page): a server whose paging never ends would otherwise hold the gatherer
// for ever.
inline constexpr int kMaxPages = 1000;
// "failed to WHAT: stopped after N pages (M items), ...".
base::Error PageBoundError(std::string_view what, int pages, size_t items);

// `s` percent-encoded as one path segment ("/" too).
std::string PathEscape(std::string_view s);
// `s` percent-encoded for a query value.
std::string QueryEscape(std::string_view s);

}  // namespace qb::runnerctx
