#include "trace/githooks/hooks.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/gotext.h"
#include "trace/githooks/search_path.h"
#include "trace/skill/paths.h"
#include "trace/state/fsio.h"

namespace qb::trace::hooks {

namespace fs = std::filesystem;

namespace {

// Hooks that git feeds lines on standard input (the rewritten commits, the
// refs to push): the client reads them all, so a backup would get nothing
// unless the script reads them once and hands them to both.
bool ReadsInput(std::string_view name) { return name == "post-rewrite" || name == "pre-push"; }

// The backup path as a shell word. CI checkouts are named after branches, so
// a path may hold what the shell would expand inside double quotes; such a
// path is single-quoted instead.
std::string ShellWord(std::string_view path) {
  if (path.find_first_of("\"$`\\'") == std::string_view::npos)
    return "\"" + std::string(path) + "\"";
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A hook may be a link (hook managers install them so); it is read through
// the link, and one leading nowhere counts as no hook.
base::Result<std::string> ReadIfExists(const fs::path& p, bool* exists) {
  *exists = false;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::ErrnoError("stat " + p.string(), errno));
  }
  auto text = base::ReadFile(p);
  if (!text) return base::Fail(text.error());
  *exists = true;
  return text;
}

bool BackupExists(const fs::path& backup) {
  return state::TypeOf(backup) != state::EntryType::kMissing;
}

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void WarnOnHooksPath(const fs::path& git_dir, const fs::path& hooks_dir, const base::Logger& log) {
  git_libgit2_init();
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, git_dir.c_str()) == 0 ||
      git_repository_open_bare(&repo, git_dir.c_str()) == 0) {
    git_config* cfg = nullptr;
    if (git_repository_config_snapshot(&cfg, repo) == 0) {
      const char* value = nullptr;
      if (git_config_get_string(&value, cfg, "core.hooksPath") == 0 && value && *value) {
        log.Warn("core.hooksPath is set to " + base::Quote(value) +
                 ": git runs the hooks there, not the trace hooks in " + hooks_dir.string() +
                 ", so tracing is not active and commits carry no trace trailer until "
                 "core.hooksPath is unset or its hooks call these");
      }
      git_config_free(cfg);
    }
    git_repository_free(repo);
  }
  git_libgit2_shutdown();
}

}  // namespace

const std::vector<HookDef>& HookTable() {
  static const std::vector<HookDef> kTable = {
      {"commit-msg", true, false},
      {"post-commit", false, false},
      {"post-rewrite", false, false},
      // git's two arguments (the remote's name and address) are what tell
      // the handler that git runs it and is feeding it the pushed refs.
      {"pre-push", true, true},
  };
  return kTable;
}

std::string HookContent(std::string_view name, bool pass_args, bool blocking,
                        std::string_view backup_path) {
  std::string command = "\"$qb\" trace hook git " + std::string(name);
  if (pass_args) command += " \"$@\"";
  const bool shared_input = !backup_path.empty() && ReadsInput(name);
  std::string out = "#!/bin/sh\n";
  out += kMarker;
  out += '\n';
  if (shared_input) out += "in=$(cat)\n";
  // Looked up in a subshell, so the backup hook keeps the PATH it had.
  out += "qb=$(" + std::string(kAbsolutePathOnly) + " command -v quillbeam)\n";
  out += "if [ -n \"$qb\" ]; then\n\t";
  if (shared_input) out += "{ [ -z \"$in\" ] || printf '%s\\n' \"$in\"; } | ";
  out += command;
  if (blocking) out += " || exit $?";
  out += "\nfi\n";
  if (!backup_path.empty()) {
    std::string word = ShellWord(backup_path);
    if (shared_input) {
      out += "if [ -x " + word + " ]; then\n\t{ [ -z \"$in\" ] || printf '%s\\n' \"$in\"; } | " +
             word + " \"$@\"\n\texit $?\nfi\n";
    } else {
      out += "[ -x " + word + " ] && exec " + word + " \"$@\"\n";
    }
  }
  out += "exit 0\n";
  return out;
}

base::Result<fs::path> ResolveCommonDir(const fs::path& git_dir) {
  fs::path file = git_dir / "commondir";
  auto text = base::ReadFile(file);
  if (!text) {
    if (state::TypeOf(file) == state::EntryType::kMissing) return git_dir;
    return base::Fail(base::Wrap("read commondir file", text.error()));
  }
  std::string rel = TrimSpace(*text);
  if (rel.empty()) return base::Failf("commondir file is empty: {}", file.string());
  fs::path common = fs::path(rel).is_absolute() ? fs::path(rel) : git_dir / rel;
  common = skill::CleanPath(common.string());
  struct stat st;
  if (::stat(common.c_str(), &st) != 0)
    return base::Fail(base::Wrap("commondir path does not exist",
                                 base::ErrnoError("stat " + common.string(), errno)));
  return common;
}

base::Result<fs::path> ResolveHooksDir(const fs::path& git_dir) {
  fs::path common = TRY(ResolveCommonDir(git_dir));
  return common / "hooks";
}

base::Status InstallSingleHook(const fs::path& hook_path, const fs::path& backup_path,
                               std::string_view name, bool pass_args, bool blocking) {
  bool exists = false;
  auto current = ReadIfExists(hook_path, &exists);
  if (!current) return base::Fail(base::Wrap("read existing hook", current.error()));
  struct stat st;
  if (::lstat(backup_path.c_str(), &st) != 0 && errno != ENOENT)
    return base::Fail(
        base::Wrap("check hook backup", base::ErrnoError("lstat " + backup_path.string(), errno)));
  if (exists && current->find(kMarker) == std::string::npos) {
    if (BackupExists(backup_path))
      return base::Failf("backup {} already exists; restore or remove it before installing",
                         backup_path.string());
    if (::rename(hook_path.c_str(), backup_path.c_str()) != 0)
      return base::Fail(base::Wrap("backup existing hook",
                                   base::ErrnoError("rename " + hook_path.string(), errno)));
  }
  std::string script =
      HookContent(name, pass_args, blocking, BackupExists(backup_path) ? backup_path.string() : "");
  // A managed hook is rewritten through a temporary file: git may be
  // running it at this moment.
  return base::WriteFileAtomic(hook_path, script, 0755);
}

base::Status UninstallSingleHook(const fs::path& hook_path, const fs::path& backup_path) {
  bool exists = false;
  auto current = ReadIfExists(hook_path, &exists);
  if (!current) return base::Fail(base::Wrap("read hook", current.error()));
  if (!exists || current->find(kMarker) == std::string::npos) return base::Ok();
  if (::unlink(hook_path.c_str()) != 0)
    return base::Fail(base::ErrnoError("remove " + hook_path.string(), errno));
  if (::rename(backup_path.c_str(), hook_path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("rename " + backup_path.string(), errno));
  return base::Ok();
}

base::Result<fs::path> Install(const fs::path& git_dir, bool without_pre_push,
                               const base::Logger& log) {
  fs::path dir = TRY(ResolveHooksDir(git_dir));
  std::error_code ec;
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);  // only a folder made here
  if (ec) return base::Failf("create hooks directory: {}", ec.message());
  for (const HookDef& h : HookTable()) {
    if (without_pre_push && h.name == "pre-push") continue;
    fs::path hook = dir / h.name;
    fs::path backup = dir / (std::string(h.name) + std::string(kBackupSuffix));
    if (auto r = InstallSingleHook(hook, backup, h.name, h.pass_args, h.blocking); !r)
      return base::Fail(base::Wrapf(r.error(), "install {} hook: {}", h.name));
  }
  WarnOnHooksPath(git_dir, dir, log);
  return dir;
}

base::Result<fs::path> Uninstall(const fs::path& git_dir) {
  fs::path dir = TRY(ResolveHooksDir(git_dir));
  for (const HookDef& h : HookTable()) {
    fs::path hook = dir / h.name;
    fs::path backup = dir / (std::string(h.name) + std::string(kBackupSuffix));
    if (auto r = UninstallSingleHook(hook, backup); !r)
      return base::Fail(base::Wrapf(r.error(), "uninstall {} hook: {}", h.name));
  }
  return dir;
}

bool IsInstalled(const fs::path& git_dir, bool without_pre_push) {
  auto dir = ResolveHooksDir(git_dir);
  if (!dir) return false;
  for (const HookDef& h : HookTable()) {
    if (without_pre_push && h.name == "pre-push") continue;
    fs::path hook = *dir / h.name;
    fs::path backup = *dir / (std::string(h.name) + std::string(kBackupSuffix));
    bool exists = false;
    auto text = ReadIfExists(hook, &exists);
    if (!text || !exists) return false;
    if (*text !=
        HookContent(h.name, h.pass_args, h.blocking, BackupExists(backup) ? backup.string() : ""))
      return false;
  }
  return true;
}

}  // namespace qb::trace::hooks
