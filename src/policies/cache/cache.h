// A key-value cache of loaded policies and policy groups, shared by the
// parallel evaluations of one verifier. Keys are strings; values are any
// copyable type. Two backends: an in-memory LRU map with per-entry expiry
// (the default) and a NATS JetStream key-value bucket.
//
//   auto c = TRY(cache::New<int>({cache::WithTTL(std::chrono::seconds(300))}));
//   TRY(c->Set(ctx, "k", 7));
//   auto [value, found] = TRY(c->Get(ctx, "k"));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "policies/engine/context.h"

struct __natsConnection;

namespace qb::policies::cache {

using engine::Context;
using Duration = std::chrono::nanoseconds;

// The result of a look-up: a miss holds the empty value.
template <class V>
struct Lookup {
  V value{};
  bool found = false;
};

template <class V>
class Cache {
 public:
  virtual ~Cache() = default;
  virtual base::Status Delete(const Context& ctx, const std::string& key) = 0;
  virtual base::Result<Lookup<V>> Get(const Context& ctx, const std::string& key) = 0;
  virtual base::Status Purge(const Context& ctx) = 0;
  virtual base::Status Set(const Context& ctx, const std::string& key, const V& value) = 0;
};

// The cache's logging seam. Every call starts with {"msg", <message>},
// followed by the pairs that describe it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugw(const base::LogFields& kv) = 0;
  virtual void Errorw(const base::LogFields& kv) = 0;
  virtual void Infow(const base::LogFields& kv) = 0;
  virtual void Warnw(const base::LogFields& kv) = 0;
};

class NopLogger : public Logger {
 public:
  void Debugw(const base::LogFields&) override {}
  void Errorw(const base::LogFields&) override {}
  void Infow(const base::LogFields&) override {}
  void Warnw(const base::LogFields&) override {}
};

// Time as the cache sees it; tests replace it to move time without waiting.
struct Clock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits for `d`; returns early (false) when `stop` is requested.
  std::function<bool(Duration d, std::stop_token stop)> sleep;
};

class ReconnectSignals;

struct Config {
  Duration ttl{0};
  int64_t max_bytes = 0;  // NATS bucket size limit; 0: none
  int max_entries = 0;    // in-memory capacity; below 1: 1000
  int replicas = 0;
  std::shared_ptr<Logger> logger;
  __natsConnection* nats_conn = nullptr;  // unset: in-memory backend
  std::string bucket_name;
  std::string description;
  std::shared_ptr<ReconnectSignals> reconn_ch;
  Clock clock;
  // How long, and how often, a NATS bucket is tried before giving up.
  Duration init_limit = std::chrono::seconds(30);
  Duration init_pause = std::chrono::seconds(2);
};

using Option = std::function<void(Config&)>;

Option WithTTL(Duration ttl);
Option WithMaxBytes(int64_t n);
Option WithMaxEntries(int n);
Option WithReplicas(int n);
Option WithLogger(std::shared_ptr<Logger> logger);
// The connection stays the caller's; it must outlive the cache.
Option WithNATS(__natsConnection* conn, std::string bucket_name);
Option WithDescription(std::string description);
Option WithReconnectSignals(std::shared_ptr<ReconnectSignals> signals);
Option WithClock(Clock clock);
Option WithInitRetry(Duration limit, Duration pause);

// The options applied in order and checked: "cache: TTL must be greater than
// 0", "cache: bucket name is required when NATS backend is enabled".
base::Result<Config> BuildConfig(const std::vector<Option>& options);

// How a value is stored in a backend that keeps bytes. The default suits
// types nlohmann::json converts; other types specialise it.
template <class V>
struct JsonCodec {
  static base::Result<std::string> Encode(const V& v) {
    try {
      return nlohmann::json(v).dump();
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
  }
  static base::Result<V> Decode(std::string_view text) {
    try {
      return nlohmann::json::parse(text).get<V>();
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
  }
};

template <class V>
class MemoryCache;
template <class V>
class NatsKVCache;
class NatsKV;
base::Result<std::shared_ptr<NatsKV>> OpenNatsKV(const Config& cfg);

// The in-memory backend unless a NATS connection is configured; fails only
// on a bad configuration or a NATS bucket that cannot be initialised.
template <class V>
base::Result<std::shared_ptr<Cache<V>>> New(const std::vector<Option>& options) {
  auto cfg = TRY(BuildConfig(options));
  if (!cfg.nats_conn) return std::shared_ptr<Cache<V>>(std::make_shared<MemoryCache<V>>(cfg));
  auto kv = TRY(OpenNatsKV(cfg));
  return std::shared_ptr<Cache<V>>(std::make_shared<NatsKVCache<V>>(std::move(kv)));
}

}  // namespace qb::policies::cache

#include "policies/cache/memory.h"
#include "policies/cache/nats.h"
