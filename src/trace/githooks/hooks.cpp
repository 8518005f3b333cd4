#include "trace/githooks/hooks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/gotext.h"
#include "trace/githooks/search_path.h"
#include "trace/state/fsio.h"

namespace qb::trace::hooks {

namespace fs = std::filesystem;

namespace {

// Hooks that git feeds lines on standard input (the rewritten commits, the
// refs to push): the client reads them all, so a backup would get nothing
// unless the script reads them once and hands them to both.
bool ReadsInput(std::string_view name) { return name == "post-rewrite" || name == "pre-push"; }

// A hook may be a link (hook managers install them so); it is read through
// the link, and one leading nowhere counts as no hook.
base::Result<std::optional<std::string>> ReadHook(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::ErrnoError("stat " + p.string(), errno));
  }
  auto text = base::ReadFile(p);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

bool Managed(const std::optional<std::string>& text) {
  return text && text->find(kMarker) != std::string::npos;
}

bool Present(const fs::path& p) { return state::TypeOf(p) != state::EntryType::kMissing; }

fs::path BackupOf(const fs::path& p) { return fs::path(p.string() + std::string(kBackupSuffix)); }

base::Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(base::ErrnoError("rename " + from.string() + " to " + to.string(), errno));
  return base::Ok();
}

base::Status Remove(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::ErrnoError("remove " + p.string(), errno));
  return base::Ok();
}

base::Result<std::vector<std::string>> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return base::Fail(base::ErrnoError("open " + dir.string(), errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The managed scripts of one hook that a hook manager moved aside: named
// "<name>.<anything>" but no backup of ours, among the folder's entries.
std::vector<fs::path> MovedScriptsAmong(const fs::path& dir,
                                        const std::vector<std::string>& entries,
                                        std::string_view name) {
  std::vector<fs::path> out;
  const std::string prefix = std::string(name) + ".";
  for (const std::string& n : entries) {
    if (!n.starts_with(prefix) || n.find(kBackupSuffix) != std::string::npos) continue;
    auto text = ReadHook(dir / n);
    if (text && Managed(*text)) out.push_back(dir / n);
  }
  return out;
}

base::Result<std::vector<fs::path>> MovedScripts(const fs::path& dir, std::string_view name) {
  return MovedScriptsAmong(dir, TRY(Entries(dir)), name);
}

// A managed script at a backup's place is no foreign hook: it goes, and
// the backup it chained (if any) takes its place.
base::Status DropManagedBackup(const fs::path& backup) {
  for (int i = 0; i < 8; ++i) {
    auto text = ReadHook(backup);
    if (!text) return base::Fail(base::Wrap("read hook backup", text.error()));
    if (!Managed(*text)) return base::Ok();
    TRY(Remove(backup));
    if (!Present(BackupOf(backup))) return base::Ok();
    TRY(Rename(BackupOf(backup), backup));
  }
  return base::Ok();
}

// Where an existing foreign backup goes when a different foreign hook
// needs its place: beside the managed script a hook manager moved (that
// script chained it, and does again from there), else under the first free
// numbered name, kept for the user.
base::Result<fs::path> KeptBackupPlace(const fs::path& backup, const std::vector<fs::path>& moved) {
  for (const fs::path& m : moved)
    if (!Present(BackupOf(m))) return BackupOf(m);
  for (int k = 1;; ++k) {
    fs::path p(backup.string() + "." + std::to_string(k));
    if (!Present(p)) return p;
  }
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

std::string HookContent(std::string_view name, bool pass_args, bool blocking) {
  const std::string n(name), var(kChainVariable), suffix(kBackupSuffix);
  const bool input = ReadsInput(name);
  std::string out = "#!/bin/sh\n";
  out += kMarker;
  out += '\n';
  // A managed script that a hook manager moved aside and runs from its own
  // hook finds the client already run by the first one of the chain.
  out += "if [ \"${" + var + "-}\" = " + n + " ]; then\n\tfirst=\nelse\n\tfirst=1\n\t" + var + "=" +
         n + "\n\texport " + var + "\nfi\n";
  // The backup lies beside the script under the script's own name; the
  // first script of a chain also takes the one at the hook's place, which
  // a script moved by a hook manager finds there until the next repair.
  out += "b=$0" + suffix + "\nif [ ! -x \"$b\" ]; then\n\tb=\n";
  out += "\tcase $0 in */*) d=${0%/*} ;; *) d=. ;; esac\n";
  out += "\tif [ -n \"$first\" ] && [ -x \"$d/" + n + suffix + "\" ] && ! cmp -s \"$d/" + n +
         "\" \"$d/" + n + suffix + "\"; then\n\t\tb=$d/" + n + suffix + "\n\tfi\nfi\n";
  if (input) {
    out += "in=\n[ -z \"$b\" ] || in=$(cat)\n";
    out +=
        "feed() {\n\tif [ -n \"$b\" ]; then\n\t\t[ -z \"$in\" ] || printf '%s\\n' \"$in\"\n"
        "\telse\n\t\tcat\n\tfi\n}\n";
  }
  // Looked up in a subshell, so the backup hook keeps the PATH it had.
  out += "qb=\n[ -z \"$first\" ] || " + FindQuillbeam() + "\n";
  out += "if [ -n \"$qb\" ]; then\n\t";
  if (input) out += "feed | ";
  out += "\"$qb\" trace hook git " + n;
  if (pass_args) out += " \"$@\"";
  if (blocking) out += " || exit $?";
  out += "\nfi\n";
  // A shell script runs with "$0" naming this hook, so dispatchers that act
  // on their own name (basename "$0") do what they do when git runs them.
  out +=
      "is_shell() {\n\tcase ${1-} in env | */env) shift; case ${1-} in '' | -*) return 1 ;; "
      "esac ;; esac\n\tcase ${1##*/} in sh | ash | bash | dash | ksh | mksh | zsh) return 0 ;; "
      "esac\n\treturn 1\n}\n";
  out +=
      "chain() {\n\tl=\n\tIFS= read -r l <\"$b\" || :\n\ti=\n\tcase $l in '#!'*) i=${l#??} "
      ";; esac\n\tset -f\n\tif is_shell $i; then\n\t\tQUILLBEAM_TRACE_BACKUP=$b\n\t\texport "
      "QUILLBEAM_TRACE_BACKUP\n\t\texec $i -c 'qb_backup=$QUILLBEAM_TRACE_BACKUP; unset "
      "QUILLBEAM_TRACE_BACKUP; . \"$qb_backup\"' \"$0\" \"$@\"\n\tfi\n\tset +f\n\texec "
      "\"$b\" \"$@\"\n}\n";
  if (input) {
    out += "if [ -n \"$b\" ]; then\n\tfeed | chain \"$@\"\n\texit $?\nfi\n";
  } else {
    out += "[ -z \"$b\" ] || chain \"$@\"\n";
  }
  out += "exit 0\n";
  return out;
}

base::Status InstallSingleHook(const fs::path& dir, const HookDef& hook) {
  const fs::path path = dir / hook.name;
  const fs::path backup = BackupOf(path);
  TRY_WRAP("check hook backup", DropManagedBackup(backup));
  auto current = ReadHook(path);
  if (!current) return base::Fail(base::Wrap("read existing hook", current.error()));
  std::vector<fs::path> moved = TRY(MovedScripts(dir, hook.name));
  if (*current && !Managed(*current)) {
    auto kept = ReadHook(backup);
    if (!kept) return base::Fail(base::Wrap("read hook backup", kept.error()));
    if (*kept && **kept == **current) {
      // A hook manager wrote the hook it had written before: the backup is it.
      TRY_WRAP("remove repeated hook", Remove(path));
    } else {
      if (*kept) TRY_WRAP("keep hook backup", Rename(backup, TRY(KeptBackupPlace(backup, moved))));
      TRY_WRAP("backup existing hook", Rename(path, backup));
    }
  }
  const std::string script = HookContent(hook.name, hook.pass_args, hook.blocking);
  // A managed hook is rewritten through a temporary file: git may be
  // running it at this moment.
  TRY(base::WriteFileAtomic(path, script, 0755));
  for (const fs::path& m : moved) {
    auto text = ReadHook(m);
    if (text && *text && **text == script) continue;
    TRY_WRAP("update moved hook", base::WriteFileAtomic(m, script, 0755));
  }
  return base::Ok();
}

base::Status UninstallAll(const fs::path& dir) {
  for (const std::string& n : TRY(Entries(dir))) {
    const fs::path p = dir / n;
    for (int i = 0; i < 8; ++i) {
      auto text = ReadHook(p);
      if (!text) return base::Fail(base::Wrap("read hook", text.error()));
      if (!Managed(*text)) break;
      TRY(Remove(p));
      if (!Present(BackupOf(p))) break;
      TRY(Rename(BackupOf(p), p));
    }
  }
  return base::Ok();
}

base::Result<fs::path> Install(const fs::path& git_dir, bool without_pre_push,
                               const base::Logger& log) {
  HooksFolder folder = TRY(LocateHooksFolder(git_dir));
  if (!folder.refusal.empty()) return base::Fail(RefusalMessage(folder));
  const fs::path& dir = folder.dir;
  std::error_code ec;
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);  // only a folder made here
  if (ec) return base::Failf("create hooks directory: {}", ec.message());
  for (const HookDef& h : HookTable()) {
    if (without_pre_push && h.name == "pre-push") continue;
    if (auto r = InstallSingleHook(dir, h); !r)
      return base::Fail(base::Wrapf(r.error(), "install {} hook: {}", h.name));
  }
  if (folder.from_hooks_path)
    log.Debug("git hooks installed in the core.hooksPath folder", {{"path", dir.string()}});
  return dir;
}

base::Result<fs::path> Uninstall(const fs::path& git_dir) {
  fs::path common_hooks = TRY(ResolveHooksDir(git_dir));
  auto folder = LocateHooksFolder(git_dir);
  fs::path dir = folder && folder->refusal.empty() ? folder->dir : common_hooks;
  TRY_WRAP("uninstall hooks", UninstallAll(dir));
  // Scripts written before core.hooksPath pointed elsewhere go too.
  if (dir != common_hooks) TRY_WRAP("uninstall hooks", UninstallAll(common_hooks));
  return dir;
}

bool IsInstalled(const fs::path& git_dir, bool without_pre_push) {
  auto folder = LocateHooksFolder(git_dir);
  if (!folder || !folder->refusal.empty()) return false;
  // Listed once for every hook: a leaf asks on each tool call.
  auto entries = Entries(folder->dir);
  if (!entries) return false;
  for (const HookDef& h : HookTable()) {
    if (without_pre_push && h.name == "pre-push") continue;
    const fs::path path = folder->dir / h.name;
    const std::string script = HookContent(h.name, h.pass_args, h.blocking);
    auto text = ReadHook(path);
    if (!text || !*text || **text != script) return false;
    auto backup = ReadHook(BackupOf(path));
    if (!backup || Managed(*backup)) return false;
    for (const fs::path& m : MovedScriptsAmong(folder->dir, *entries, h.name)) {
      auto t = ReadHook(m);
      if (!t || !*t || **t != script) return false;
    }
  }
  return true;
}

}  // namespace qb::trace::hooks
