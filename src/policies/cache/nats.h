// The NATS backend: entries live in a JetStream key-value bucket with memory
// storage, under the URL-safe Base64 form of their key, as JSON. Built by
// cache::New when a connection and a bucket name are given. Apart from the
// JSON encoding of a stored value, faults of the server are logged and read
// as misses or no-ops, so a cache never fails an evaluation.
//
//   auto signals = std::make_shared<cache::ReconnectSignals>();
//   natsOptions_SetReconnectedCB(opts, cache::ReconnectSignals::OnReconnected, signals.get());
//   auto c = TRY(cache::New<V>({cache::WithTTL(ttl), cache::WithNATS(conn, "policies"),
//                               cache::WithReconnectSignals(signals)}));
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "policies/cache/cache.h"

namespace qb::policies::cache {

// A failure of the NATS client: its status code and, for stream
// administration, the server's JetStream error code.
struct NatsFailure {
  int status = 0;
  int js_code = 0;
};

// The client's failure `status` as an error carrying NatsFailure.
base::Error NatsError(int status, int js_code = 0);

// Failures worth another try: the connection closed, draining, without a
// server or disconnected, and time-outs.
bool IsRetryable(const base::Error& err);

// URL-safe Base64 without padding: the bucket key of a cache key. Reference
// strings hold characters ("://", "@") that bucket keys may not.
std::string EncodeKey(std::string_view key);

// Runs `init` until it succeeds or fails with an error that is not
// retryable, pausing `cfg.init_pause` between attempts; once an attempt ends
// after `cfg.init_limit` has passed, fails naming the attempts made.
base::Status InitWithRetries(const std::string& bucket, const Config& cfg,
                             const std::function<base::Status()>& init, std::stop_token stop = {});

// Reconnection signals of a NATS connection, read by the cache's watcher.
// Close ends the watcher once the signals already sent are handled.
class ReconnectSignals {
 public:
  void Send();
  void Close();
  // The next signal; false once closed and drained, or when `stop` is asked.
  bool Receive(std::stop_token stop);
  // Fits natsOptions_SetReconnectedCB with the signals as the closure.
  static void OnReconnected(__natsConnection* conn, void* closure);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
  bool closed_ = false;
};

// The part of the NATS backend that does not depend on the value type.
class NatsKV {
 public:
  ~NatsKV();
  NatsKV(const NatsKV&) = delete;
  NatsKV& operator=(const NatsKV&) = delete;

  // Reads `key`; `decode` turns the stored bytes into the caller's value.
  // True on a hit; an entry that does not decode is deleted.
  bool Get(const std::string& key, const std::function<base::Status(std::string_view)>& decode);
  // Only a failing `encode` is returned.
  base::Status Set(const std::string& key,
                   const std::function<base::Result<std::string>()>& encode);
  void Delete(const std::string& key);
  void Purge();

 private:
  friend base::Result<std::shared_ptr<NatsKV>> OpenNatsKV(const Config& cfg);
  struct Handle;
  explicit NatsKV(const Config& cfg);
  base::Status InitBucket();
  base::Status InitBucketWithRetries(std::stop_token stop);
  void Watch(std::stop_token stop);
  std::shared_ptr<Handle> handle() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<Handle> kv_;
  std::shared_ptr<Logger> logger_;
  __natsConnection* conn_;
  std::string bucket_;
  Config cfg_;
  std::jthread watcher_;
};

template <class V>
class NatsKVCache : public Cache<V> {
 public:
  explicit NatsKVCache(std::shared_ptr<NatsKV> kv) : kv_(std::move(kv)) {}

  base::Result<Lookup<V>> Get(const Context&, const std::string& key) override {
    Lookup<V> out;
    out.found = kv_->Get(key, [&](std::string_view bytes) -> base::Status {
      out.value = TRY(JsonCodec<V>::Decode(bytes));
      return base::Ok();
    });
    if (!out.found) out.value = V{};
    return out;
  }
  base::Status Set(const Context&, const std::string& key, const V& value) override {
    return kv_->Set(key, [&] { return JsonCodec<V>::Encode(value); });
  }
  base::Status Delete(const Context&, const std::string& key) override {
    kv_->Delete(key);
    return base::Ok();
  }
  base::Status Purge(const Context&) override {
    kv_->Purge();
    return base::Ok();
  }

 private:
  std::shared_ptr<NatsKV> kv_;
};

}  // namespace qb::policies::cache
