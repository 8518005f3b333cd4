#include "trace/git/run.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/process.h"
#include "frame/repository_config.h"

extern char** environ;

namespace qb::trace::git {

namespace fs = std::filesystem;

const std::vector<std::string>& GitSettingOverrides() {
  // The user's configuration must not change what we parse: prefixes,
  // relative diffs, signatures in logs, colours and quoting are ours. An
  // operation that wants other quoting passes its own -c after these. (A
  // configured blame.ignoreRevsFile is reset by blame's own option: git
  // does not reset it from an empty -c value.)
  static const std::vector<std::string> kOverrides = {
      "-c", "diff.noprefix=false", "-c", "diff.mnemonicPrefix=false",
      "-c", "diff.relative=false", "-c", "log.showSignature=false",
      "-c", "color.ui=never",      "-c", "core.quotePath=true",
  };
  return kOverrides;
}

namespace {

fs::path Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p : c;
}

// The git folder of the checkout the calling hook runs for: git tells its
// hooks through GIT_DIR, else it is the one holding our working folder.
std::optional<fs::path> HookGitDir() {
  if (const char* d = std::getenv("GIT_DIR"); d && *d) return Canonical(d);
  auto found = frame::FindGitDirAndRootFrom(fs::current_path());
  if (!found) return std::nullopt;
  return Canonical(found->git_dir);
}

bool IsRepoVariable(std::string_view entry) {
  for (std::string_view k : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE="})
    if (entry.starts_with(k)) return true;
  return false;
}

}  // namespace

std::vector<std::string> GitEnvironment(const std::string& dir) {
  // The caller's environment goes to git as it is: the commit-msg hook of
  // `git commit -a` must see the temporary index named by GIT_INDEX_FILE.
  // GIT_OPTIONAL_LOCKS=0 keeps our reads from taking the index lock that the
  // user's own git may need at the same moment.
  std::vector<std::string> env;
  bool repo_vars = false;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("GIT_OPTIONAL_LOCKS=")) continue;
    if (IsRepoVariable(entry)) repo_vars = true;
    env.emplace_back(entry);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  if (!repo_vars) return env;
  // Those variables describe the hook's own checkout; pointed at another
  // one they would make git read the wrong repository or index.
  bool same = false;
  if (auto own = HookGitDir()) {
    if (auto target = frame::FindGitDirAndRootFrom(fs::path(dir))) {
      same = Canonical(target->git_dir) == *own;
    } else if (auto env_repo = frame::FindGitDirAndRoot();
               env_repo && frame::GitDirFromEnvironment()) {
      // A work tree without a ".git" entry (GIT_DIR and GIT_WORK_TREE set
      // by a tool): the folder is the hook's checkout when it lies in it.
      fs::path rel = Canonical(dir).lexically_relative(Canonical(env_repo->root));
      same = !rel.empty() && *rel.begin() != "..";
    }
  }
  if (!same) std::erase_if(env, [](const std::string& e) { return IsRepoVariable(e); });
  return env;
}

const base::Error& ErrGitTimedOut() {
  static const base::Error kErr =
      base::Error::New(fmt::format("git timed out after {}s", kGitTimeout.count()));
  return kErr;
}

base::Result<std::string> GitRawOutput(const std::string& dir, const std::vector<std::string>& args,
                                       const GitRunOptions& opts) {
  base::ProcessOptions po;
  po.argv = {"git"};
  const auto& ov = GitSettingOverrides();
  po.argv.insert(po.argv.end(), ov.begin(), ov.end());
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.stdin_text = opts.stdin_text;
  std::vector<std::string> env = GitEnvironment(dir);
  // On a pipe git flushes its output after every commit it lists unless
  // told otherwise; we read the whole output at the end anyway, and a
  // write per line cost a switch to our process per line (a long history
  // took twice git's own time). The long-lived batch reader needs those
  // flushes and does not come here.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("GIT_FLUSH="); });
  env.emplace_back("GIT_FLUSH=0");
  po.env = std::move(env);
  po.cwd = dir;
  po.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGitTimeout);
  auto r = base::RunProcess(po);
  if (!r) return base::Fail(r.error());
  if (r->timed_out) return base::Fail(ErrGitTimedOut());
  if (r->exit_code != 0) {
    std::string msg = fmt::format("exit status {}", r->exit_code);
    if (opts.keep_stderr) msg += ": " + TrimSpace(r->stderr_text);
    return base::Fail(msg);
  }
  return std::move(r->stdout_text);
}

std::string GitOutput(const std::string& dir, const std::vector<std::string>& args) {
  auto r = GitRawOutput(dir, args);
  return r ? TrimSpace(*r) : std::string();
}

bool ValidRevision(std::string_view rev) {
  if (rev.ends_with('^')) rev.remove_suffix(1);
  if (rev == "HEAD") return true;
  if (rev.size() < 4 || rev.size() > 64) return false;
  for (char c : rev)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

base::Status CheckRevision(std::string_view rev) {
  if (!ValidRevision(rev)) return base::Failf("invalid revision \"{}\"", rev);
  return base::Ok();
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string_view TrimSpaceView(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace qb::trace::git
