// What both converter clients stand on: the tool's base URL and token, the
// HTTP client made on first use, the retry loop, the options every client
// takes, the cap on one answer and the time limit of the whole transform,
// which every request and every wait between attempts counts against.
//
//   class Client : public http::RestClient { ... };
//   Client c(url, token, {http::WithLogger(log), http::WithInsecure()});
//   std::string body = TRY(c.Send(req, "/api/x", policy));   // from a member
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "converters/http/client.h"
#include "converters/http/retry.h"

namespace qb::converters::http {

// One answer (a page of a list, a rule) larger than this is refused.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;
// The fetches of one transform end after this, retries and waits included.
inline constexpr std::chrono::minutes kTransformTimeLimit{30};

class RestClient;
using ClientOption = std::function<void(RestClient&)>;
ClientOption WithLogger(base::Logger logger);
ClientOption WithInsecure();
// Tests: the wait between attempts, a CA bundle to trust, a shorter time
// limit, a smaller bound on the pages of one list.
ClientOption WithSleeper(Sleeper sleeper);
ClientOption WithCAFile(std::string path);
ClientOption WithTimeLimit(std::chrono::milliseconds limit);
ClientOption WithMaxPages(int64_t pages);

class RestClient {
 public:
  RestClient(std::string_view base_url, std::string token, std::vector<ClientOption> options);

  const std::string& base_url() const { return base_url_; }
  const base::Logger& logger() const { return logger_; }

 protected:
  // The body of a 200 answer, with the token and "Accept: application/json"
  // added; fails once the time limit has passed.
  base::Result<std::string> Send(Request req, const std::string& path, const RetryPolicy& policy);
  // A body Send returned, done with.
  void Recycle(std::string&& body) {
    if (http_) http_->Recycle(std::move(body));
  }
  // Fails once a list has taken `pages` pages: a server whose paging never
  // ends would otherwise hold the command for ever.
  base::Status CheckPageBound(int64_t pages, size_t records) const;

  base::Logger logger_;
  int64_t max_pages_;

 private:
  friend ClientOption WithLogger(base::Logger);
  friend ClientOption WithInsecure();
  friend ClientOption WithSleeper(Sleeper);
  friend ClientOption WithCAFile(std::string);
  friend ClientOption WithTimeLimit(std::chrono::milliseconds);
  friend ClientOption WithMaxPages(int64_t);

  std::string base_url_;
  std::string token_;
  Options http_options_;
  std::optional<Client> http_;
  Sleeper sleep_;
  std::chrono::milliseconds time_limit_ = kTransformTimeLimit;
  base::Context ctx_;
};

}  // namespace qb::converters::http
