#include "tracecmd/run/run_marker.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string>

#include "base/files.h"
#include "trace/state/fsio.h"

namespace qb::tracecmd::run {

std::optional<unsigned long long> ProcessStartTime(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself; the
  // fields after the last ")" start with the third, and the start time is
  // the twenty-second.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  unsigned long long start = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
  return start;
}

std::optional<int> LiveRunOwner(const trace::state::Store& store) {
  if (!store.IsTraceRunActive()) return std::nullopt;
  auto text = trace::state::ReadNoFollow(store.TraceDir() / "run-active");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  long long pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  if (pid == ::getpid()) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  // A recycled identifier is another process: the start time tells them apart.
  auto now = ProcessStartTime(static_cast<int>(pid));
  if (!now || *now != start) return std::nullopt;
  return static_cast<int>(pid);
}

base::Status MarkRunOwner(const trace::state::Store& store) {
  TRY(store.MarkTraceRunActive());
  auto start = ProcessStartTime(::getpid());
  std::string owner = std::to_string(::getpid()) + " " + std::to_string(start.value_or(0)) + "\n";
  return trace::state::WriteAtomic(store.TraceDir() / "run-active", owner);
}

}  // namespace qb::tracecmd::run
