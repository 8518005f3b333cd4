#include "base/tasks.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace base {

namespace {

std::optional<std::string> SmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

// CPUs of `quota` microseconds per `period`, rounded up; 0 for none.
int CpusOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// "max 100000" or "150000 100000".
int CpuMaxLimit(const std::filesystem::path& dir) {
  auto text = SmallFile(dir / "cpu.max");
  if (!text) return 0;
  long long quota = 0, period = 0;
  if (std::sscanf(text->c_str(), "%lld %lld", &quota, &period) != 2) return 0;
  return CpusOf(quota, period);
}

int CfsLimit(const std::filesystem::path& dir) {
  auto quota = SmallFile(dir / "cpu.cfs_quota_us");
  auto period = SmallFile(dir / "cpu.cfs_period_us");
  if (!quota || !period) return 0;
  long long q = 0, p = 0;
  if (std::sscanf(quota->c_str(), "%lld", &q) != 1 || std::sscanf(period->c_str(), "%lld", &p) != 1)
    return 0;
  return CpusOf(q, p);
}

// The least non-zero limit of `dir` and its parents up to `top`.
int LeastUpTo(std::filesystem::path dir, const std::filesystem::path& top,
              int (*limit_of)(const std::filesystem::path&)) {
  int least = 0;
  for (;;) {
    int n = limit_of(dir);
    if (n > 0 && (least == 0 || n < least)) least = n;
    if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
    if (dir.native().size() < top.native().size()) break;
  }
  return least;
}

}  // namespace

int CgroupCpuLimit(std::string_view self_cgroup, const std::filesystem::path& root) {
  int least = 0;
  auto keep = [&](int n) {
    if (n > 0 && (least == 0 || n < least)) least = n;
  };
  while (!self_cgroup.empty()) {
    size_t end = self_cgroup.find('\n');
    std::string_view line = self_cgroup.substr(0, end);
    self_cgroup = end == std::string_view::npos ? "" : self_cgroup.substr(end + 1);
    // "<id>:<controllers>:<path>"
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    // The path names the group from the root of the process's view; "..",
    // which a group outside that view shows, is no folder to read.
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    if (line.substr(0, a) == "0" && controllers.empty()) {
      keep(LeastUpTo(path.size() > 1 ? root / path.substr(1) : root, root, CpuMaxLimit));
      continue;
    }
    bool cpu = false;
    for (size_t s = 0; s <= controllers.size();) {
      size_t e = controllers.find(',', s);
      if (controllers.substr(s, e == std::string_view::npos ? e : e - s) == "cpu") cpu = true;
      if (e == std::string_view::npos) break;
      s = e + 1;
    }
    if (!cpu) continue;
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      std::filesystem::path top = root / mount;
      std::error_code ec;
      if (!std::filesystem::is_directory(top, ec)) continue;
      // Inside a container the mount shows the group itself, not the path.
      std::filesystem::path dir = path.size() > 1 ? top / path.substr(1) : top;
      keep(LeastUpTo(std::filesystem::is_directory(dir, ec) ? dir : top, top, CfsLimit));
      break;
    }
  }
  return least;
}

int UsableProcessors() {
  // The quota of the process's group, read once: it is set from outside
  // and seldom changes during a command.
  static const int quota = [] {
    std::ifstream in("/proc/self/cgroup");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return CgroupCpuLimit(text, "/sys/fs/cgroup");
  }();
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return quota > 0 ? std::min(n, quota) : n;
}

size_t ThreadsFor(size_t work, size_t per_thread, size_t cap) {
  size_t threads = std::min(work / std::max<size_t>(per_thread, 1), cap);
  if (threads < 2) return 1;
  return std::min(threads, static_cast<size_t>(UsableProcessors()));
}

namespace {

// Starting and joining a thread costs 50-280 us on a virtual machine (its
// stack's mappings flush the other processors), waking a parked one a few
// microseconds: loops run on workers kept for the process's life. One
// caller at a time holds them; a loop started inside a loop, or beside
// another thread's, starts threads of its own instead of waiting.

// The open loop's admission word: whether it is closed, how many more
// workers it admits, and how many threads are inside it (its caller
// included). Admission reads only this word, so a worker that saw one loop
// and joins the next is held to the next one's room.
constexpr uint32_t kLoopClosed = 1u << 31;
constexpr int kRoomShift = 16;
constexpr uint32_t kRoomOne = 1u << kRoomShift;
constexpr uint32_t kInsideMask = kRoomOne - 1;
constexpr size_t kMaxLoopWorkers = (1u << 15) - 1;

uint32_t RoomOf(uint32_t entry) { return (entry & ~kLoopClosed) >> kRoomShift; }

// A worker that finished a loop waits this long for the next before it
// parks: the loops of one command often follow each other within it.
constexpr auto kLoopSpin = std::chrono::microseconds(50);

// How many workers a starting worker starts in turn.
constexpr int kStartFanOut = 2;

enum : uint32_t { kWorkerAwake = 0, kWorkerParked = 1 };

struct alignas(64) LoopWorker {
  std::atomic<uint32_t> state{kWorkerAwake};
};

struct LoopPool {
  explicit LoopPool(size_t cap)
      : capacity(cap), workers(new LoopWorker[std::max<size_t>(cap, 1)]) {}

  // Held by the caller whose loop the workers run.
  alignas(64) std::atomic<bool> held{false};
  alignas(64) std::atomic<uint32_t> entry{kLoopClosed};
  alignas(64) std::atomic<size_t> next{0};
  // The held loop's; written before `entry` opens it, read by workers
  // only once admitted.
  size_t n = 0;
  const std::function<void(size_t)>* fn = nullptr;
  // Workers started (or starting) and the most any loop asked for.
  alignas(64) std::atomic<size_t> started{0};
  std::atomic<size_t> wanted{0};
  const size_t capacity;
  LoopWorker* const workers;
};

// Never freed: workers wait on it until the process ends, also during
// exit() (and reachable from here, so a leak check stays quiet).
LoopPool* g_loop_pool = nullptr;

void StartLoopWorker(LoopPool* pool);

// Whether the held loop admits another worker.
bool LoopOpen(LoopPool* pool, std::memory_order order = std::memory_order_relaxed) {
  uint32_t e = pool->entry.load(order);
  return !(e & kLoopClosed) && RoomOf(e) > 0;
}

// Wakes up to `most` parked workers while the loop has room.
void WakeParkedWorkers(LoopPool* pool, size_t most) {
  const size_t started = std::min(pool->started.load(std::memory_order_acquire), pool->capacity);
  for (size_t w = 0; w < started && most > 0 && LoopOpen(pool); ++w) {
    std::atomic<uint32_t>& state = pool->workers[w].state;
    uint32_t parked = kWorkerParked;
    if (state.load() == kWorkerParked && state.compare_exchange_strong(parked, kWorkerAwake)) {
      state.notify_one();
      --most;
    }
  }
}

// Enters the open loop if it has room.
bool JoinLoop(LoopPool* pool) {
  uint32_t e = pool->entry.load(std::memory_order_acquire);
  while (!(e & kLoopClosed) && RoomOf(e) > 0) {
    if (pool->entry.compare_exchange_weak(e, e - kRoomOne + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      return true;
  }
  return false;
}

void RunJoinedLoop(LoopPool* pool) {
  const std::function<void(size_t)>& fn = *pool->fn;
  const size_t n = pool->n;
  for (size_t i = pool->next.fetch_add(1, std::memory_order_relaxed); i < n;
       i = pool->next.fetch_add(1, std::memory_order_relaxed))
    fn(i);
  // The last one out of a closed loop lets its caller return.
  if (pool->entry.fetch_sub(1, std::memory_order_acq_rel) == (kLoopClosed | 1))
    pool->entry.notify_one();
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Whether `done` held within kLoopSpin.
template <typename Done>
bool SpinFor(Done done) {
  const auto until = std::chrono::steady_clock::now() + kLoopSpin;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (done()) return true;
      Pause();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

void LoopWorkerMain(LoopPool* pool, size_t self) {
  // Workers start as a tree, each joining the loop as it comes up: the
  // caller pays for two threads' start, not for all of them.
  for (int k = 0; k < kStartFanOut; ++k) StartLoopWorker(pool);
  std::atomic<uint32_t>& state = pool->workers[self].state;
  for (;;) {
    if (JoinLoop(pool)) {
      RunJoinedLoop(pool);
      continue;
    }
    if (SpinFor([pool] { return LoopOpen(pool); })) continue;
    state.store(kWorkerParked);
    // A loop opened before the store above found no parked worker to wake
    // (both sides' accesses are sequentially consistent).
    if (LoopOpen(pool, std::memory_order_seq_cst)) {
      state.store(kWorkerAwake);
      continue;
    }
    while (state.load() == kWorkerParked) state.wait(kWorkerParked);
  }
}

void* LoopWorkerThread(void* arg) {
  LoopPool* pool = g_loop_pool;
  LoopWorkerMain(pool, reinterpret_cast<size_t>(arg));
  return nullptr;
}

// Starts one more worker if fewer run than a loop asked for.
void StartLoopWorker(LoopPool* pool) {
  size_t s = pool->started.load();
  while (s < std::min(pool->wanted.load(), pool->capacity)) {
    if (!pool->started.compare_exchange_weak(s, s + 1)) continue;
    pthread_t thread;
    // Without a thread the loops still finish: their callers take part.
    if (pthread_create(&thread, nullptr, LoopWorkerThread, reinterpret_cast<void*>(s)) == 0)
      pthread_detach(thread);
    return;
  }
}

// A child of fork() has none of its parent's workers: it starts over.
void ResetLoopPoolAfterFork() {
  LoopPool* pool = g_loop_pool;
  pool->held.store(false);
  pool->entry.store(kLoopClosed);
  pool->started.store(0);
  pool->wanted.store(0);
  for (size_t w = 0; w < pool->capacity; ++w) pool->workers[w].state.store(kWorkerAwake);
}

LoopPool* TheLoopPool() {
  static LoopPool* const pool = [] {
    g_loop_pool = new LoopPool(std::min<size_t>(size_t(UsableProcessors()) - 1, kMaxLoopWorkers));
    pthread_atfork(nullptr, nullptr, ResetLoopPoolAfterFork);
    return g_loop_pool;
  }();
  return pool;
}

void RunOnFreshThreads(size_t n, size_t workers, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
}

}  // namespace

void ParallelFor(size_t n, int limit, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  size_t workers = std::min<size_t>(n, static_cast<size_t>(std::max(limit, 1)));
  if (workers == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  LoopPool* pool = TheLoopPool();
  // A loop that finds the workers held by another gets threads of its own.
  const size_t helpers = std::min(workers - 1, pool->capacity);
  const size_t extra = workers - 1 - helpers;
  if (extra > kMaxLoopWorkers || pool->held.exchange(true, std::memory_order_acquire))
    return RunOnFreshThreads(n, workers, fn);
  pool->fn = &fn;
  pool->n = n;
  pool->next.store(0, std::memory_order_relaxed);
  pool->entry.store(uint32_t(helpers << kRoomShift) | uint32_t(1 + extra));
  // More threads than processors are asked for by loops that wait (on the
  // network) as well: the threads beyond the workers are started for the
  // loop, counted inside it from the start.
  std::vector<std::thread> beyond;
  beyond.reserve(extra);
  for (size_t t = 0; t < extra; ++t) beyond.emplace_back(RunJoinedLoop, pool);
  size_t wanted = pool->wanted.load();
  while (wanted < helpers && !pool->wanted.compare_exchange_weak(wanted, helpers)) {
  }
  for (int k = 0; k < kStartFanOut; ++k) StartLoopWorker(pool);
  // A wake from here costs the caller a system call; from worker to worker
  // each wake would add its latency (tens of microseconds on a virtual
  // machine) to the next.
  WakeParkedWorkers(pool, helpers);
  for (size_t i = pool->next.fetch_add(1, std::memory_order_relaxed); i < n;
       i = pool->next.fetch_add(1, std::memory_order_relaxed))
    fn(i);
  // Every index is handed out: close the loop to latecomers and wait for
  // the workers still inside.
  uint32_t e = pool->entry.load(std::memory_order_relaxed);
  while (!pool->entry.compare_exchange_weak(e, kLoopClosed | ((e & kInsideMask) - 1),
                                            std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  auto drained = [&] { return (e = pool->entry.load(std::memory_order_acquire)) == kLoopClosed; };
  if (!SpinFor(drained))
    while (!drained()) pool->entry.wait(e, std::memory_order_acquire);
  for (auto& t : beyond) t.join();
  pool->held.store(false, std::memory_order_release);
}

}  // namespace base
