#include "tracecmd/push/pushed_refs.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include "base/files.h"
#include "base/hash.h"
#include "trace/git/run.h"

namespace qb::tracecmd::push {

namespace {

bool IsObjectName(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<PushedRef> ParseRefLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> fields;
  while (!line.empty()) {
    size_t sp = line.find(' ');
    fields.emplace_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (fields.size() != 4 || fields[0].empty() || fields[2].empty()) return std::nullopt;
  if (!IsObjectName(fields[1]) || !IsObjectName(fields[3])) return std::nullopt;
  return PushedRef{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                   std::move(fields[3])};
}

}  // namespace

bool IsNullObjectName(const std::string& sha) {
  return !sha.empty() && sha.find_first_not_of('0') == std::string::npos;
}

std::vector<PushedRef> ReadPushedRefs(std::istream& in) {
  constexpr size_t kMaxLine = 64 * 1024;
  std::vector<PushedRef> out;
  std::streambuf* buf = in.rdbuf();
  if (!buf) return out;
  std::string line;
  bool too_long = false;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof() || c == '\n') {
      if (!too_long)
        if (auto ref = ParseRefLine(line)) out.push_back(std::move(*ref));
      line.clear();
      too_long = false;
      if (c == std::char_traits<char>::eof()) break;
      continue;
    }
    if (line.size() >= kMaxLine) {
      too_long = true;
      continue;
    }
    line += char(c);
  }
  return out;
}

PushScope ScopeOfPushedRefs(const std::vector<PushedRef>& refs, const std::string& remote) {
  // The walk stops at the base branch, not at the remote's tips: a
  // session's evidence covers all its commits beyond the base, and the
  // commits a person made over the session's pushed lines are told by those
  // earlier commits. What the remote already holds is known from the
  // handled marks and the remote-tracking branches instead.
  // The pushed branches' own remote-tracking copies are no base of theirs:
  // without origin/HEAD the others are (BaseRefs).
  trace::git::CommitRange range;
  std::vector<PushedRef> pushed;
  for (const PushedRef& r : refs) {
    if (IsNullObjectName(r.local_sha)) continue;
    pushed.push_back(r);
    range.tips.push_back(r.local_sha);
    for (const std::string* ref : {&r.local_ref, &r.remote_ref})
      if (std::string_view name = *ref; name.starts_with("refs/heads/")) {
        name.remove_prefix(std::string_view("refs/heads/").size());
        if (std::find(range.branches.begin(), range.branches.end(), name) == range.branches.end())
          range.branches.emplace_back(name);
      }
  }
  return PushScope{.refs = std::move(range),
                   .remote_confirms = true,
                   .remote = remote,
                   .pushed = std::move(pushed)};
}

PushScope ReadPushScope(std::istream& in, bool run_by_git, const std::string& remote) {
  std::vector<PushedRef> refs = ReadPushedRefs(in);
  if (!run_by_git) return PushScope{.remote_confirms = true};
  return ScopeOfPushedRefs(refs, remote);
}

PushScope PeelPushScope(const std::string& root, PushScope scope) {
  std::vector<std::string> names;
  std::set<std::string> asked;
  auto ask = [&](const std::string& sha) {
    if (IsObjectName(sha) && !IsNullObjectName(sha) && asked.insert(sha).second)
      names.push_back(sha);
  };
  for (const PushedRef& r : scope.pushed) {
    ask(r.local_sha);
    ask(r.remote_sha);
  }
  if (scope.refs)
    for (const std::string& t : scope.refs->tips) ask(t);
  if (names.empty()) return scope;
  // One process for every name; the names were checked to be object names
  // before they reach git's input.
  std::string request;
  for (const auto& n : names) request += n + "^{commit}\n";
  auto out = trace::git::GitRawOutput(
      root, {"cat-file", "--batch-check=%(objectname) %(objecttype)"}, {.stdin_text = request});
  if (!out) return scope;
  std::vector<std::string> lines = trace::git::SplitLines(*out);
  std::map<std::string, std::string> commit_of;
  for (size_t i = 0; i < names.size() && i < lines.size(); ++i) {
    std::vector<std::string> f = trace::git::SplitFields(lines[i]);
    if (f.size() == 2 && f[1] == "commit" && IsObjectName(f[0])) commit_of[names[i]] = f[0];
  }
  auto peeled = [&](const std::string& sha) {
    auto it = commit_of.find(sha);
    return it == commit_of.end() ? std::string() : it->second;
  };
  for (PushedRef& r : scope.pushed) {
    r.local_sha = peeled(r.local_sha);
    r.remote_sha = peeled(r.remote_sha);
  }
  if (scope.refs) {
    std::vector<std::string> tips;
    std::set<std::string> kept;
    for (const std::string& t : scope.refs->tips)
      if (std::string c = peeled(t); !c.empty() && kept.insert(c).second)
        tips.push_back(std::move(c));
    scope.refs->tips = std::move(tips);
  }
  return scope;
}

std::string PushTargetName(const std::string& remote, const std::string& remote_ref) {
  return base::Sha256Hex(remote).substr(0, 16) + " " + remote_ref;
}

bool PushArgsAreDryRun(const std::vector<std::string>& argv) {
  if (argv.empty() || std::filesystem::path(argv[0]).filename() != "git") return false;
  size_t i = 1;
  // git's own options before the command; -C and -c take the next word.
  for (; i < argv.size() && argv[i] != "push"; ++i) {
    if (!argv[i].starts_with("-")) return false;
    if (argv[i] == "-C" || argv[i] == "-c") ++i;
  }
  if (i >= argv.size()) return false;
  for (++i; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    if (a == "--dry-run") return true;
    if (a.starts_with("--") || !a.starts_with("-")) continue;
    // Short options together ("-fn"); -o takes the rest as its value.
    for (size_t k = 1; k < a.size() && a[k] != 'o'; ++k)
      if (a[k] == 'n') return true;
    if (a == "-o") ++i;
  }
  return false;
}

namespace {

// A process's argument vector, from /proc.
std::vector<std::string> ProcessArgs(pid_t pid) {
  auto raw = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  if (!raw) return argv;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    argv.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// A process's parent, from /proc; 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f = trace::git::SplitFields(std::string_view(*stat).substr(close + 1));
  long ppid = 0;
  if (f.size() < 2 ||
      std::from_chars(f[1].data(), f[1].data() + f[1].size(), ppid).ec != std::errc())
    return 0;
  return static_cast<pid_t>(ppid);
}

}  // namespace

bool GitPushIsDryRun() {
  // git runs the hook script, which runs us: the push is a few steps up.
  pid_t pid = ::getppid();
  for (int depth = 0; depth < 6 && pid > 1; ++depth) {
    std::vector<std::string> argv = ProcessArgs(pid);
    if (!argv.empty() && std::filesystem::path(argv[0]).filename() == "git" &&
        std::find(argv.begin(), argv.end(), "push") != argv.end())
      return PushArgsAreDryRun(argv);
    pid = ParentOf(pid);
  }
  return false;
}

}  // namespace qb::tracecmd::push
