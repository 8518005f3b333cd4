#include "base/tasks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"

// The fork test's child starts threads after its parent had some, which
// ThreadSanitizer refuses by default; the child only runs our own loops.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace base {
namespace {

// A control group's CPU quota bounds the processors a process may use,
// however many its affinity names; what a group file holds is read with
// suspicion (garbage, "max", a path that climbs out of the mount).
TEST(CgroupCpuLimit, QuotaOverPeriodRoundedUpTheLeastOnTheWayUp) {
  auto dir = TempDir::Create("qb-cgroup");
  ASSERT_TRUE(dir.has_value());
  const std::filesystem::path root = dir->path();
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    ASSERT_TRUE(WriteFileAtomic(root / rel, text, 0644).has_value()) << rel;
  };
  put("cpu.max", "max 100000\n");
  put("a/cpu.max", "250000 100000\n");
  put("a/b/cpu.max", "max 100000\n");
  put("x/cpu.max", "100000 100000\n");
  put("x/y/cpu.max", "400000 100000\n");
  put("odd/cpu.max", "banana\n");
  put("zero/cpu.max", "0 100000\n");
  put("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "50000\n");
  put("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  auto dir1 = TempDir::Create("qb-cgroup-v1");
  ASSERT_TRUE(dir1.has_value());
  const std::filesystem::path container = dir1->path();
  std::filesystem::create_directories(container / "cpu");
  ASSERT_TRUE(WriteFileAtomic(container / "cpu" / "cpu.cfs_quota_us", "200000\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(container / "cpu" / "cpu.cfs_period_us", "100000\n", 0644));
  struct Case {
    const char* self;
    const std::filesystem::path* root;
    int want;
  } cases[] = {
      {"0::/a/b\n", &root, 3},
      {"0::/x/y\n", &root, 1},
      {"0::/\n", &root, 0},
      {"0::/nothing/here\n", &root, 0},
      {"0::/odd\n", &root, 0},
      {"0::/zero\n", &root, 0},
      {"0::/../../a\n", &root, 0},
      {"0::a\n", &root, 0},
      {"", &root, 0},
      {"garbage", &root, 0},
      {"12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n", &root, 1},
      {"4:cpuacct,cpu:/docker/abc\n", &root, 1},
      {"4:cpu,cpuacct:/docker/gone\n", &root, 0},
      {"3:cpu:/docker/abc\n", &container, 2},  // the container sees its group as the mount
      {"3:cpuset:/docker/abc\n", &container, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CgroupCpuLimit(c.self, *c.root), c.want) << c.self << " in " << *c.root;
  EXPECT_GE(UsableProcessors(), 1);
}

TEST(ThreadsFor, OneThreadUntilTwoThreadsPayOffThenBounded) {
  const size_t cpus = size_t(UsableProcessors());
  struct Case {
    size_t work, per_thread, cap, want;
  } cases[] = {
      {0, 100, SIZE_MAX, 1},
      {199, 100, SIZE_MAX, 1},
      {200, 100, SIZE_MAX, std::min<size_t>(2, cpus)},
      {1000, 100, SIZE_MAX, std::min<size_t>(10, cpus)},
      {1000, 100, 3, std::min<size_t>(3, cpus)},
      {1000, 100, 1, 1},
      {1000, 100, 0, 1},
      {5, 0, SIZE_MAX, std::min<size_t>(5, cpus)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThreadsFor(c.work, c.per_thread, c.cap), c.want)
        << c.work << " items, " << c.per_thread << " a thread, at most " << c.cap;
}

// Calls fn(i) for [0, n) and checks that every index came exactly once,
// from at most `threads` threads.
void ExpectEveryIndexOnce(size_t n, int limit, size_t threads) {
  std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[n]());
  std::mutex mu;
  std::set<std::thread::id> seen;
  ParallelFor(n, limit, [&](size_t i) {
    calls[i].fetch_add(1);
    std::lock_guard lock(mu);
    seen.insert(std::this_thread::get_id());
  });
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += calls[i].load() != 1;
  EXPECT_EQ(wrong, 0u) << n << " indices, limit " << limit;
  EXPECT_LE(seen.size(), threads) << n << " indices, limit " << limit;
}

TEST(ParallelFor, EveryIndexOnceOnAtMostLimitThreads) {
  const int cpus = UsableProcessors();
  struct Case {
    size_t n;
    int limit;
  } cases[] = {
      {0, 4}, {1, 4},    {5, 1},       {5, 0},         {5, -3},       {3, 8},
      {2, 2}, {1000, 2}, {1000, cpus}, {100000, cpus}, {7, cpus + 5},  // more threads than
                                                                       // processors
  };
  for (const Case& c : cases)
    ExpectEveryIndexOnce(c.n, c.limit, std::min<size_t>(c.n, size_t(std::max(c.limit, 1))));
}

// Loops that wait (on the network) count on `limit` calls at once, also
// beyond one thread a processor: each call here waits for all the others.
TEST(ParallelFor, LimitCallsRunAtOnce) {
  const int cpus = UsableProcessors();
  for (int limit : {2, cpus, cpus + 3}) {
    if (limit < 2) continue;
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    ParallelFor(size_t(limit), limit, [&](size_t) {
      arrived.fetch_add(1);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < limit && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      met.fetch_add(arrived.load() == limit);
    });
    EXPECT_EQ(met.load(), limit) << "limit " << limit;
  }
}

TEST(ParallelFor, BackToBackAndAfterWorkersPark) {
  const int cpus = UsableProcessors();
  for (int round = 0; round < 300; ++round) {
    ExpectEveryIndexOnce(size_t(1 + round % 40), 1 + round % std::max(cpus, 1),
                         size_t(1 + round % std::max(cpus, 1)));
    // Now and then long enough for the workers to park.
    if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(ParallelFor, NestedLoopsFinish) {
  const int cpus = std::max(UsableProcessors(), 2);
  std::atomic<size_t> sum{0};
  ParallelFor(8, cpus, [&](size_t i) {
    ParallelFor(100, cpus, [&](size_t j) {
      ParallelFor(3, cpus, [&](size_t k) { sum.fetch_add(i * 10000 + j * 10 + k); });
    });
  });
  size_t want = 0;
  for (size_t i = 0; i < 8; ++i)
    for (size_t j = 0; j < 100; ++j)
      for (size_t k = 0; k < 3; ++k) want += i * 10000 + j * 10 + k;
  EXPECT_EQ(sum.load(), want);
}

// One thread's loop waits inside for another thread's whole loop: the
// second must not wait for the first's workers.
TEST(ParallelFor, ConcurrentCallersDoNotWaitOnEachOther) {
  const int cpus = std::max(UsableProcessors(), 2);
  std::atomic<bool> second_done{false};
  std::atomic<bool> first_inside{false};
  std::thread first([&] {
    ParallelFor(4, cpus, [&](size_t) {
      first_inside.store(true);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!second_done.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
  });
  while (!first_inside.load()) std::this_thread::yield();
  ExpectEveryIndexOnce(1000, cpus, size_t(cpus));
  second_done.store(true);
  first.join();
}

TEST(ParallelFor, ManyThreadsCallingAtOnce) {
  const int cpus = std::max(UsableProcessors(), 2);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) ExpectEveryIndexOnce(200, cpus, size_t(cpus));
    });
  for (auto& t : callers) t.join();
}

// Runs `child` in a fork of this process (killed after ten seconds) and
// returns its wait status.
template <typename Child>
int InChild(Child child) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    child();
    _exit(100);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

size_t SumOfIndices(size_t n) {
  std::atomic<size_t> sum{0};
  ParallelFor(n, std::max(UsableProcessors(), 2), [&](size_t i) { sum.fetch_add(i); });
  return sum.load();
}

// Threads that took part in a loop of slow calls, which leaves the
// workers time to join.
size_t ThreadsOfSlowLoop() {
  std::mutex mu;
  std::set<std::thread::id> seen;
  ParallelFor(16, 2, [&](size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    seen.insert(std::this_thread::get_id());
  });
  return seen.size();
}

TEST(ParallelFor, ChildOfForkRunsLoopsOnWorkersOfItsOwn) {
  if (UsableProcessors() < 2) GTEST_SKIP() << "one processor: loops run on the caller alone";
  ASSERT_EQ(ThreadsOfSlowLoop(), 2u);  // the parent's workers are up
  int status = InChild([] {
    bool ok = SumOfIndices(10000) == 10000u * 9999 / 2 && ThreadsOfSlowLoop() == 2;
    _exit(ok ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ThreadsOfSlowLoop(), 2u);
}

TEST(ParallelFor, ExitWithWorkersSpinningOrParked) {
  struct Case {
    const char* name;
    int pause_ms;
  } cases[] = {{"spinning", 0}, {"parked", 20}};
  for (const Case& c : cases) {
    int status = InChild([&] {
      SumOfIndices(10000);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      std::exit(7);
    });
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": " << status;
    EXPECT_EQ(WEXITSTATUS(status), 7) << c.name;
  }
}

}  // namespace
}  // namespace base
