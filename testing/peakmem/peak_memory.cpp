#include "peakmem/peak_memory.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace peakmem {
namespace {

// The resident set now, in bytes, from /proc/self/statm.
uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? uint64_t{resident} * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Keeps the calling thread to the first `n` processors it may run on.
bool PinToProcessors(int n) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < n; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    CPU_SET(c, &some);
    ++kept;
  }
  return ::sched_setaffinity(0, sizeof some, &some) == 0;
}

}  // namespace

Peak Measure(const std::function<void()>& work, int processors) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (processors > 0 && !PinToProcessors(processors)) ::_exit(1);
    // Memory the test freed before the fork is still resident, and the
    // work's first allocations would reuse it without growing the resident
    // set: handed back first, the work's growth is its own whatever ran
    // before it.
    ::malloc_trim(0);
    const uint64_t start = ResidentBytes();
    work();
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    const uint64_t peak = uint64_t(ru.ru_maxrss) * 1024;
    const uint64_t growth = peak > start ? peak - start : 0;
    ssize_t w = ::write(fds[1], &growth, sizeof growth);
    ::_exit(w == sizeof growth ? 0 : 1);
  }
  ::close(fds[1]);
  Peak out;
  uint64_t growth = 0;
  ssize_t got = 0;
  while ((got = ::read(fds[0], &growth, sizeof growth)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.ok = got == sizeof growth && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.growth_bytes = growth;
  return out;
}

}  // namespace peakmem
