// Bounded parallel loops: `ParallelFor` runs a function for every index on at
// most `limit` threads and waits for all of them, and `UsableProcessors`
// counts the processors this process may run on (its CPU affinity and its
// control group's CPU quota, not the machine's total).
//
//   std::vector<std::string> digests(chunks.size());
//   base::ParallelFor(chunks.size(), base::UsableProcessors(),
//                     [&](size_t i) { digests[i] = Sha256Hex(chunks[i]); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace base {

// At least 1.
int UsableProcessors();

// The processors a control-group CPU quota allows (quota over period,
// rounded up; the least along the way from the process's group up to the
// root), given the text of /proc/self/cgroup and the folder the groups are
// mounted at; 0 when no quota applies. Version 2 groups (cpu.max) and the
// "cpu" controller of version 1 (cpu.cfs_quota_us, cpu.cfs_period_us).
int CgroupCpuLimit(std::string_view self_cgroup, const std::filesystem::path& root);

// Threads for `work` items when a thread pays off only from `per_thread`
// items on: work / per_thread, at most `cap` and the usable processors, at
// least 1.
size_t ThreadsFor(size_t work, size_t per_thread, size_t cap = SIZE_MAX);

// Calls fn(i) for every i in [0, n), from the calling thread and up to
// limit - 1 more; returns when every call has returned. `fn` must not throw.
// The other threads are workers started by the first loop that needs them
// and kept for the process's life (a child of fork() starts its own), so
// thread_local state one loop's fn leaves on them is there for the next.
// A loop inside a loop or beside another thread's loop runs on threads
// started for it, as do the threads a loop asks for beyond one a processor.
void ParallelFor(size_t n, int limit, const std::function<void(size_t)>& fn);

}  // namespace base
