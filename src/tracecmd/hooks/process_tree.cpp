#include "tracecmd/hooks/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
  for (const Process& p : chain)
    if (Alive(p)) return p;
  return std::nullopt;
}

bool Alive(const Process& p) {
  auto start = ProcessStart(p.pid);
  return start && *start == p.start;
}

bool RunsOneCommand(std::string_view cmdline) {
  std::vector<std::string_view> args;
  while (!cmdline.empty()) {
    size_t end = cmdline.find('\0');
    args.push_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  if (args.size() < 3) return false;
  std::string_view name = args[0];
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name.starts_with('-')) name.remove_prefix(1);  // a login shell
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
  if (std::find(std::begin(kShells), std::end(kShells), name) == std::end(kShells)) return false;
  // Options up to the one holding "c"; the command text follows them.
  size_t i = 1;
  bool c = false;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--"; ++i) {
    if (args[i].find('c') != std::string_view::npos && args[i][1] != '-') {
      c = true;
      ++i;
      break;
    }
  }
  if (!c || i >= args.size()) return false;
  std::string_view text = args[i];
  // Any list, pipeline, subshell or substitution makes it more than one
  // command; so does nothing at all.
  if (text.find_first_not_of(" \t") == std::string_view::npos) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    char ch = text[k];
    if (std::string_view(";|\n\r`()").find(ch) != std::string_view::npos) return false;
    // "&" runs in the background or joins a list, but in ">&" duplicates.
    if (ch == '&' && (k == 0 || (text[k - 1] != '>' && text[k - 1] != '<'))) return false;
  }
  return true;
}

std::optional<Process> Starter() {
  std::vector<Process> up = Ancestors();
  if (up.empty()) return std::nullopt;
  if (up.size() > 1) {
    std::string path = "/proc/" + std::to_string(up[0].pid) + "/cmdline";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[8192];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      // A command line longer than this is no one simple command of a hook.
      if (n > 0 && size_t(n) < sizeof buf && RunsOneCommand(std::string_view(buf, size_t(n))))
        return up[1];
    }
  }
  return up[0];
}

}  // namespace qb::tracecmd::hooks
