#include "tracecmd/hooks/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

namespace qb::tracecmd::hooks {

namespace {

// The chain is bounded: a loop or a very deep tree is cut off.
constexpr size_t kMaxDepth = 64;

struct Stat {
  int64_t ppid = 0;
  uint64_t start = 0;
};

std::optional<Stat> ReadStat(int64_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, size_t(n));
  // The command name in parentheses may hold anything, spaces and ")"
  // included: the fields start after the last ")".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // Fields from the third on: state, ppid (4th), …, starttime (22nd).
  Stat out;
  int field = 2;
  while (!text.empty() && field < 22) {
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    size_t end = text.find(' ');
    std::string_view value = text.substr(0, end);
    ++field;
    if (field == 4) std::from_chars(value.data(), value.data() + value.size(), out.ppid);
    if (field == 22) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out.start);
      if (ec != std::errc()) return std::nullopt;
      return out;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> ProcessStart(int64_t pid) {
  auto s = ReadStat(pid);
  if (!s) return std::nullopt;
  return s->start;
}

std::vector<Process> Ancestors() {
  std::vector<Process> out;
  int64_t pid = ::getppid();
  while (pid > 1 && out.size() < kMaxDepth) {
    auto s = ReadStat(pid);
    if (!s) break;
    out.push_back({pid, s->start});
    pid = s->ppid;
  }
  return out;
}

std::optional<Process> FirstAlive(const std::vector<Process>& chain) {
  for (const Process& p : chain) {
    auto start = ProcessStart(p.pid);
    if (start && *start == p.start) return p;
  }
  return std::nullopt;
}

}  // namespace qb::tracecmd::hooks
