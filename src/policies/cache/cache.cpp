#include "policies/cache/cache.h"

#include <condition_variable>
#include <mutex>

namespace qb::policies::cache {

Option WithTTL(Duration ttl) {
  return [ttl](Config& c) { c.ttl = ttl; };
}
Option WithMaxBytes(int64_t n) {
  return [n](Config& c) { c.max_bytes = n; };
}
Option WithMaxEntries(int n) {
  return [n](Config& c) { c.max_entries = n; };
}
Option WithReplicas(int n) {
  return [n](Config& c) { c.replicas = n; };
}
Option WithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](Config& c) { c.logger = logger; };
}
Option WithNATS(__natsConnection* conn, std::string bucket_name) {
  return [conn, bucket_name = std::move(bucket_name)](Config& c) {
    c.nats_conn = conn;
    c.bucket_name = bucket_name;
  };
}
Option WithDescription(std::string description) {
  return [description = std::move(description)](Config& c) { c.description = description; };
}
Option WithReconnectSignals(std::shared_ptr<ReconnectSignals> signals) {
  return [signals = std::move(signals)](Config& c) { c.reconn_ch = signals; };
}
Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Config& c) { c.clock = clock; };
}
Option WithInitRetry(Duration limit, Duration pause) {
  return [limit, pause](Config& c) {
    c.init_limit = limit;
    c.init_pause = pause;
  };
}

base::Result<Config> BuildConfig(const std::vector<Option>& options) {
  Config cfg;
  for (const auto& o : options) o(cfg);
  if (cfg.ttl < Duration(1)) return base::Fail("cache: TTL must be greater than 0");
  if (!cfg.logger) cfg.logger = std::make_shared<NopLogger>();
  if (!cfg.clock.now) cfg.clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!cfg.clock.sleep) {
    cfg.clock.sleep = [](Duration d, std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock l(mu);
      cv.wait_for(l, stop, d, [] { return false; });
      return !stop.stop_requested();
    };
  }
  if (cfg.nats_conn && cfg.bucket_name.empty()) {
    return base::Fail("cache: bucket name is required when NATS backend is enabled");
  }
  return cfg;
}

}  // namespace qb::policies::cache
