#include "policies/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "policies/cache/recording_logger_for_test.h"

namespace qb::policies::cache {
namespace {

using std::chrono::seconds;

struct FakeTime {
  Clock::TimePoint now = std::chrono::steady_clock::now();
  Clock clock() {
    Clock c;
    c.now = [this] { return now; };
    return c;
  }
};

TEST(NewTest, RefusesBadConfigurations) {
  // Never dereferenced: the bucket check comes before any use.
  auto* conn = reinterpret_cast<__natsConnection*>(0x1);
  struct Case {
    const char* name;
    std::vector<Option> options;
    const char* want;
  };
  const Case kCases[] = {
      {"no options", {}, "cache: TTL must be greater than 0"},
      {"zero ttl", {WithTTL(Duration(0))}, "cache: TTL must be greater than 0"},
      {"negative ttl", {WithTTL(-seconds(5))}, "cache: TTL must be greater than 0"},
      {"later option wins",
       {WithTTL(seconds(1)), WithTTL(Duration(0))},
       "cache: TTL must be greater than 0"},
      {"nats without bucket",
       {WithTTL(seconds(300)), WithNATS(conn, "")},
       "cache: bucket name is required when NATS backend is enabled"},
  };
  for (const auto& c : kCases) {
    auto got = New<int>(c.options);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(NewTest, BuildsMemoryCacheWithCapacity) {
  struct Case {
    std::vector<Option> extra;
    int want;
  };
  const Case kCases[] = {{{}, 1000},
                         {{WithMaxEntries(0)}, 1000},
                         {{WithMaxEntries(-3)}, 1000},
                         {{WithMaxEntries(3)}, 3}};
  for (const auto& c : kCases) {
    auto logger = std::make_shared<RecordingLogger>();
    std::vector<Option> opts = {WithTTL(seconds(300)), WithLogger(logger)};
    opts.insert(opts.end(), c.extra.begin(), c.extra.end());
    auto got = New<int>(opts);
    ASSERT_TRUE(got) << got.error().Message();
    auto* mem = dynamic_cast<MemoryCache<int>*>(got->get());
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->Capacity(), c.want);
    EXPECT_EQ(logger->Lines(),
              std::vector<std::string>{"INFO cache: using in-memory LRU backend ttl=5m0s maxSize=" +
                                       std::to_string(c.want)});
  }
}

TEST(MemoryCacheTest, EntriesExpireAfterTheirLifetime) {
  FakeTime t;
  auto c = *New<std::string>({WithTTL(seconds(300)), WithClock(t.clock())});
  auto ctx = Context::Background();
  ASSERT_TRUE(c->Set(ctx, "quillbeam://p", "v1"));
  t.now += seconds(299);
  EXPECT_EQ(c->Get(ctx, "quillbeam://p")->value, "v1");
  t.now += seconds(2);  // 301 s after storing: a read does not extend the lifetime
  auto miss = *c->Get(ctx, "quillbeam://p");
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.value, "");

  // Storing again starts the lifetime anew.
  ASSERT_TRUE(c->Set(ctx, "k", "a"));
  t.now += seconds(200);
  ASSERT_TRUE(c->Set(ctx, "k", "b"));
  t.now += seconds(200);
  EXPECT_EQ(c->Get(ctx, "k")->value, "b");
}

TEST(MemoryCacheTest, EvictsLeastRecentlyUsed) {
  auto c = *New<int>({WithTTL(seconds(300))});
  auto ctx = Context::Background();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(c->Set(ctx, "k" + std::to_string(i), i));
  // Reading k0 makes k1 the least recently used; replacing k2 keeps it young.
  ASSERT_TRUE(c->Get(ctx, "k0")->found);
  ASSERT_TRUE(c->Set(ctx, "k2", 22));
  ASSERT_TRUE(c->Set(ctx, "k1000", 1000));
  EXPECT_FALSE(c->Get(ctx, "k1")->found);
  EXPECT_EQ(c->Get(ctx, "k0")->value, 0);
  EXPECT_EQ(c->Get(ctx, "k2")->value, 22);
  EXPECT_EQ(c->Get(ctx, "k999")->value, 999);
  EXPECT_EQ(c->Get(ctx, "k1000")->value, 1000);
  ASSERT_TRUE(c->Set(ctx, "k1001", 1001));
  EXPECT_FALSE(c->Get(ctx, "k3")->found);
}

TEST(MemoryCacheTest, DeleteAndPurge) {
  auto logger = std::make_shared<RecordingLogger>();
  auto c = *New<int>({WithTTL(seconds(300)), WithLogger(logger)});
  auto ctx = Context::Background();
  ASSERT_TRUE(c->Set(ctx, "a", 1));
  ASSERT_TRUE(c->Set(ctx, "b", 2));
  ASSERT_TRUE(c->Delete(ctx, "a"));
  ASSERT_TRUE(c->Delete(ctx, "never"));
  EXPECT_FALSE(c->Get(ctx, "a")->found);
  EXPECT_TRUE(c->Get(ctx, "b")->found);
  ASSERT_TRUE(c->Purge(ctx));
  EXPECT_FALSE(c->Get(ctx, "b")->found);
  // Purged space is reusable: the cache still stores.
  ASSERT_TRUE(c->Set(ctx, "c", 3));
  EXPECT_EQ(c->Get(ctx, "c")->value, 3);

  auto lines = logger->Lines();
  std::vector<std::string> want = {
      "INFO cache: using in-memory LRU backend ttl=5m0s maxSize=1000",
      "DEBUG cache set key=a backend=memory",
      "DEBUG cache set key=b backend=memory",
      "DEBUG cache delete key=a backend=memory",
      "DEBUG cache delete key=never backend=memory",
      "DEBUG cache get key=a hit=false backend=memory",
      "DEBUG cache get key=b hit=true backend=memory",
      "DEBUG cache purge backend=memory",
  };
  lines.resize(want.size());
  EXPECT_EQ(lines, want);
}

TEST(MemoryCacheTest, SafeForConcurrentUse) {
  auto c = *New<int>({WithTTL(seconds(300)), WithMaxEntries(64)});
  auto ctx = Context::Background();
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int k = (i * 7 + t) % 100;
        std::string key = "k" + std::to_string(k);
        if (i % 3 == 0) {
          (void)c->Set(ctx, key, k);
        } else if (i % 97 == 0) {
          (void)c->Delete(ctx, key);
        } else if (auto got = c->Get(ctx, key); got->found && got->value != k) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  int held = 0;
  for (int k = 0; k < 100; ++k) held += c->Get(ctx, "k" + std::to_string(k))->found;
  EXPECT_LE(held, 64);
  EXPECT_GT(held, 0);
}

}  // namespace
}  // namespace qb::policies::cache
