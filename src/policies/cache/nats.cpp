#include "policies/cache/nats.h"

#include <fmt/core.h>
#include <nats/nats.h>
#include <openssl/evp.h>

#include "base/gotext.h"

namespace qb::policies::cache {

namespace {

constexpr const char* kBackend = "nats";
// Stream administration on the bucket's backing stream gets this long.
constexpr int64_t kStreamWaitMs = 5000;

std::string StreamName(const std::string& bucket) { return "KV_" + bucket; }

}  // namespace

base::Error NatsError(int status, int js_code) {
  auto s = static_cast<natsStatus>(status);
  std::string text = natsStatus_GetText(s);
  // The library keeps a more precise text of the thread's last failure,
  // behind the source position it arose at: "(kv.c:316): <text>".
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (last == s && detail && *detail) {
    std::string_view d(detail);
    if (auto at = d.find("): "); d.front() == '(' && at != std::string_view::npos) {
      d.remove_prefix(at + 3);
    }
    if (!d.empty()) text = d;
  }
  if (js_code != 0) text += fmt::format(" (jetstream error {})", js_code);
  return base::Error::WithPayload(NatsFailure{status, js_code}, "nats: " + text);
}

bool IsRetryable(const base::Error& err) {
  const auto* f = base::As<NatsFailure>(err);
  if (!f) return false;
  switch (f->status) {
    case NATS_CONNECTION_CLOSED:
    case NATS_DRAINING:
    case NATS_NO_SERVER:
    case NATS_TIMEOUT:
    case NATS_CONNECTION_DISCONNECTED:
      return true;
    default:
      return false;
  }
}

std::string EncodeKey(std::string_view key) {
  std::string out(4 * ((key.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(key.data()),
                          static_cast<int>(key.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

base::Status InitWithRetries(const std::string& bucket, const Config& cfg,
                             const std::function<base::Status()>& init, std::stop_token stop) {
  const auto deadline = cfg.clock.now() + cfg.init_limit;
  for (int attempt = 1;; ++attempt) {
    auto st = init();
    if (st) return st;
    const base::Error& err = st.error();
    if (!IsRetryable(err)) return st;
    if (cfg.clock.now() > deadline) {
      return base::Fail(base::Error::WithCause(
          fmt::format("cache: bucket {} init failed after {} ({} attempts): {}",
                      base::Quote(bucket), base::FormatDuration(cfg.init_limit), attempt,
                      err.Message()),
          err));
    }
    cfg.logger->Warnw({{"msg", "cache: bucket init failed, retrying"},
                       {"bucket", bucket},
                       {"attempt", attempt},
                       {"error", err}});
    if (!cfg.clock.sleep(cfg.init_pause, stop)) return st;
  }
}

void ReconnectSignals::Send() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    ++pending_;
  }
  cv_.notify_one();
}

void ReconnectSignals::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ReconnectSignals::Receive(std::stop_token stop) {
  std::unique_lock l(mu_);
  if (!cv_.wait(l, stop, [&] { return pending_ > 0 || closed_; })) return false;
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

void ReconnectSignals::OnReconnected(__natsConnection*, void* closure) {
  static_cast<ReconnectSignals*>(closure)->Send();
}

struct NatsKV::Handle {
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  ~Handle() {
    if (kv) kvStore_Destroy(kv);
    if (js) jsCtx_Destroy(js);
  }
};

NatsKV::NatsKV(const Config& cfg)
    : logger_(cfg.logger), conn_(cfg.nats_conn), bucket_(cfg.bucket_name), cfg_(cfg) {}

NatsKV::~NatsKV() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

base::Result<std::shared_ptr<NatsKV>> OpenNatsKV(const Config& cfg) {
  std::shared_ptr<NatsKV> kv(new NatsKV(cfg));
  TRY(kv->InitBucketWithRetries({}));
  if (cfg.reconn_ch) {
    kv->watcher_ = std::jthread([p = kv.get()](std::stop_token stop) { p->Watch(stop); });
  }
  kv->logger_->Infow({{"msg", "cache: using NATS KV backend"},
                      {"bucket", kv->bucket_},
                      {"ttl", base::FormatDuration(cfg.ttl)},
                      {"replicas", cfg.replicas}});
  return kv;
}

base::Status NatsKV::InitBucketWithRetries(std::stop_token stop) {
  return InitWithRetries(
      bucket_, cfg_, [this] { return InitBucket(); }, stop);
}

void NatsKV::Watch(std::stop_token stop) {
  while (cfg_.reconn_ch->Receive(stop)) {
    logger_->Infow(
        {{"msg", "cache: NATS reconnected, reinitializing bucket"}, {"bucket", bucket_}});
    if (auto st = InitBucketWithRetries(stop); !st) {
      logger_->Warnw({{"msg", "cache: failed to reinitialize bucket after reconnect"},
                      {"bucket", bucket_},
                      {"error", st.error()}});
    }
  }
}

namespace {

// Brings an existing bucket's backing stream to the wanted settings; the
// client refuses to create a bucket whose stored settings differ.
base::Status UpdateBucket(jsCtx* js, const kvConfig& want) {
  const std::string stream = StreamName(want.Bucket);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (auto s = js_GetStreamInfo(&si, js, stream.c_str(), nullptr, &jerr); s != NATS_OK) {
    return base::Fail(NatsError(s, jerr));
  }
  jsStreamConfig sc = *si->Config;
  sc.Description = want.Description;
  sc.MaxAge = want.TTL;
  sc.MaxBytes = want.MaxBytes;
  sc.Replicas = want.Replicas;
  jsStreamInfo* updated = nullptr;
  auto s = js_UpdateStream(&updated, js, &sc, nullptr, &jerr);
  jsStreamInfo_Destroy(si);
  if (s != NATS_OK) return base::Fail(NatsError(s, jerr));
  jsStreamInfo_Destroy(updated);
  return base::Ok();
}

base::Status CreateOrUpdateBucket(kvStore** kv, jsCtx* js, kvConfig* cfg) {
  auto s = js_CreateKeyValue(kv, js, cfg);
  if (s == NATS_OK) return base::Ok();
  auto created = NatsError(s);
  if (IsRetryable(created)) return base::Fail(created);
  if (auto st = UpdateBucket(js, *cfg); !st) {
    if (const auto* f = base::As<NatsFailure>(st.error()); f && f->status == NATS_NOT_FOUND) {
      return base::Fail(created);
    }
    return st;
  }
  if (s = js_KeyValue(kv, js, cfg->Bucket); s != NATS_OK) return base::Fail(NatsError(s));
  return base::Ok();
}

base::Status DiscardOldWhenFull(jsCtx* js, const std::string& bucket) {
  const std::string stream = StreamName(bucket);
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = kStreamWaitMs;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (auto s = js_GetStreamInfo(&si, js, stream.c_str(), &o, &jerr); s != NATS_OK) {
    return base::Fail(
        base::Wrapf(NatsError(s, jerr), "cache: failed to get backing stream {}: {}", stream));
  }
  base::Status out = base::Ok();
  if (si->Config->Discard != js_DiscardOld) {
    jsStreamConfig sc = *si->Config;
    sc.Discard = js_DiscardOld;
    jsStreamInfo* updated = nullptr;
    if (auto s = js_UpdateStream(&updated, js, &sc, &o, &jerr); s != NATS_OK) {
      out = base::Fail(base::Wrapf(NatsError(s, jerr),
                                   "cache: failed to set DiscardOld on stream {}: {}", stream));
    } else {
      jsStreamInfo_Destroy(updated);
    }
  }
  jsStreamInfo_Destroy(si);
  return out;
}

}  // namespace

base::Status NatsKV::InitBucket() {
  auto h = std::make_shared<Handle>();
  if (auto s = natsConnection_JetStream(&h->js, conn_, nullptr); s != NATS_OK) {
    return base::Fail(base::Wrapf(NatsError(s), "cache: creating jetstream context: {}"));
  }
  kvConfig kc;
  kvConfig_Init(&kc);
  kc.Bucket = bucket_.c_str();
  kc.Description = cfg_.description.empty() ? nullptr : cfg_.description.c_str();
  kc.TTL = cfg_.ttl.count();  // the client takes nanoseconds
  if (cfg_.max_bytes > 0) kc.MaxBytes = cfg_.max_bytes;
  if (cfg_.replicas > 0) kc.Replicas = cfg_.replicas;
  kc.StorageType = js_MemoryStorage;
  if (auto st = CreateOrUpdateBucket(&h->kv, h->js, &kc); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "cache: creating or updating bucket {}: {}", bucket_));
  }
  if (cfg_.max_bytes > 0) TRY(DiscardOldWhenFull(h->js, bucket_));
  std::unique_lock l(mu_);
  kv_ = std::move(h);
  return base::Ok();
}

std::shared_ptr<NatsKV::Handle> NatsKV::handle() const {
  std::shared_lock l(mu_);
  return kv_;
}

bool NatsKV::Get(const std::string& key,
                 const std::function<base::Status(std::string_view)>& decode) {
  auto h = handle();
  if (!h) {
    logger_->Warnw({{"msg", "cache get: KV handle is nil, returning miss"},
                    {"key", key},
                    {"backend", kBackend}});
    return false;
  }
  const std::string bkey = EncodeKey(key);
  kvEntry* e = nullptr;
  if (auto s = kvStore_Get(&e, h->kv, bkey.c_str()); s != NATS_OK) {
    if (s == NATS_NOT_FOUND) {
      logger_->Debugw({{"msg", "cache get"}, {"key", key}, {"hit", false}, {"backend", kBackend}});
    } else {
      logger_->Warnw({{"msg", "cache get error"},
                      {"key", key},
                      {"error", NatsError(s)},
                      {"backend", kBackend}});
    }
    return false;
  }
  std::string_view bytes(static_cast<const char*>(kvEntry_Value(e)),
                         static_cast<size_t>(kvEntry_ValueLen(e)));
  auto st = decode(bytes);
  kvEntry_Destroy(e);
  if (!st) {
    logger_->Warnw({{"msg", "cache get: unmarshal failed, deleting corrupted entry"},
                    {"key", key},
                    {"error", st.error()},
                    {"backend", kBackend}});
    kvStore_Delete(h->kv, bkey.c_str());
    return false;
  }
  logger_->Debugw({{"msg", "cache get"}, {"key", key}, {"hit", true}, {"backend", kBackend}});
  return true;
}

base::Status NatsKV::Set(const std::string& key,
                         const std::function<base::Result<std::string>()>& encode) {
  auto h = handle();
  if (!h) {
    logger_->Warnw(
        {{"msg", "cache set: KV handle is nil, skipping"}, {"key", key}, {"backend", kBackend}});
    return base::Ok();
  }
  auto bytes = TRY(encode());
  const std::string bkey = EncodeKey(key);
  if (auto s =
          kvStore_Put(nullptr, h->kv, bkey.c_str(), bytes.data(), static_cast<int>(bytes.size()));
      s != NATS_OK) {
    logger_->Warnw(
        {{"msg", "cache set error"}, {"key", key}, {"error", NatsError(s)}, {"backend", kBackend}});
    return base::Ok();
  }
  logger_->Debugw({{"msg", "cache set"}, {"key", key}, {"backend", kBackend}});
  return base::Ok();
}

void NatsKV::Delete(const std::string& key) {
  auto h = handle();
  if (!h) return;
  const std::string bkey = EncodeKey(key);
  if (auto s = kvStore_Delete(h->kv, bkey.c_str()); s != NATS_OK && s != NATS_NOT_FOUND) {
    logger_->Warnw({{"msg", "cache delete error"},
                    {"key", key},
                    {"error", NatsError(s)},
                    {"backend", kBackend}});
  }
  logger_->Debugw({{"msg", "cache delete"}, {"key", key}, {"backend", kBackend}});
}

void NatsKV::Purge() {
  auto h = handle();
  if (!h) return;
  kvKeysList keys{};
  if (auto s = kvStore_Keys(&keys, h->kv, nullptr); s != NATS_OK) {
    // A bucket without keys is no failure; the client reports it as not found.
    if (s != NATS_NOT_FOUND) {
      logger_->Warnw({{"msg", "cache purge: failed to list keys"},
                      {"error", NatsError(s)},
                      {"backend", kBackend}});
      return;
    }
  } else {
    for (int i = 0; i < keys.Count; ++i) {
      if (auto rc = kvStore_Purge(h->kv, keys.Keys[i], nullptr);
          rc != NATS_OK && rc != NATS_NOT_FOUND) {
        logger_->Warnw({{"msg", "cache purge: failed to purge key"},
                        {"key", keys.Keys[i]},
                        {"error", NatsError(rc)},
                        {"backend", kBackend}});
      }
    }
    kvKeysList_Destroy(&keys);
  }
  logger_->Debugw({{"msg", "cache purge"}, {"backend", kBackend}});
}

}  // namespace qb::policies::cache
