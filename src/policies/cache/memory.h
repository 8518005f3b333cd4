// The in-memory backend: an LRU map whose entries expire a fixed time after
// they were stored. Built by cache::New when no NATS connection is given.
//
//   MemoryCache<int> c(TRY(BuildConfig({WithTTL(std::chrono::seconds(300))})));
//   c.Set(ctx, "k", 1);
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/gotext.h"
#include "policies/cache/cache.h"

namespace qb::policies::cache {

inline constexpr int kDefaultMaxEntries = 1000;

template <class V>
class MemoryCache : public Cache<V> {
 public:
  explicit MemoryCache(const Config& cfg)
      : ttl_(cfg.ttl),
        capacity_(cfg.max_entries < 1 ? kDefaultMaxEntries : cfg.max_entries),
        now_(cfg.clock.now),
        logger_(cfg.logger ? cfg.logger : std::make_shared<NopLogger>()) {
    logger_->Infow({{"msg", "cache: using in-memory LRU backend"},
                    {"ttl", base::FormatDuration(ttl_)},
                    {"maxSize", capacity_}});
  }

  base::Result<Lookup<V>> Get(const Context&, const std::string& key) override {
    Lookup<V> out;
    {
      std::lock_guard l(mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        if (now_() >= it->second->expires) {
          entries_.erase(it->second);
          index_.erase(it);
        } else {
          entries_.splice(entries_.begin(), entries_, it->second);
          out = {it->second->value, true};
        }
      }
    }
    logger_->Debugw(
        {{"msg", "cache get"}, {"key", key}, {"hit", out.found}, {"backend", "memory"}});
    return out;
  }

  base::Status Set(const Context&, const std::string& key, const V& value) override {
    {
      std::lock_guard l(mu_);
      auto expires = now_() + ttl_;
      if (auto it = index_.find(key); it != index_.end()) {
        it->second->value = value;
        it->second->expires = expires;
        entries_.splice(entries_.begin(), entries_, it->second);
      } else {
        entries_.push_front({key, value, expires});
        index_[key] = entries_.begin();
        if (entries_.size() > static_cast<size_t>(capacity_)) {
          index_.erase(entries_.back().key);
          entries_.pop_back();
        }
      }
    }
    logger_->Debugw({{"msg", "cache set"}, {"key", key}, {"backend", "memory"}});
    return base::Ok();
  }

  base::Status Delete(const Context&, const std::string& key) override {
    {
      std::lock_guard l(mu_);
      if (auto it = index_.find(key); it != index_.end()) {
        entries_.erase(it->second);
        index_.erase(it);
      }
    }
    logger_->Debugw({{"msg", "cache delete"}, {"key", key}, {"backend", "memory"}});
    return base::Ok();
  }

  base::Status Purge(const Context&) override {
    {
      std::lock_guard l(mu_);
      entries_.clear();
      index_.clear();
    }
    logger_->Debugw({{"msg", "cache purge"}, {"backend", "memory"}});
    return base::Ok();
  }

  int Capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string key;
    V value;
    Clock::TimePoint expires;
  };
  Duration ttl_;
  int capacity_;
  std::function<Clock::TimePoint()> now_;
  std::shared_ptr<Logger> logger_;
  std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace qb::policies::cache
