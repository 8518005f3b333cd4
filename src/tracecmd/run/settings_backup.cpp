#include "tracecmd/run/settings_backup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "trace/state/fsio.h"

namespace qb::tracecmd::run {

namespace fs = std::filesystem;

bool DirExists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<SettingsBackup> SnapshotAgentSettings(
    const std::vector<trace::agent::Provider*>& providers, const fs::path& dir,
    const base::Logger& log) {
  std::vector<SettingsBackup> out;
  for (trace::agent::Provider* p : providers) {
    fs::path path = p->SettingsFile(dir);
    // Neither the run's hooks nor the restore go through a link that leads
    // out of the folder; the run installs nothing for such an assistant.
    if (auto inside = trace::state::CheckFoldersInWorkTree(dir, path); !inside) {
      log.Warn("could not install agent hooks",
               {{"provider", p->Name()}, {"error", inside.error()}});
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR) {
      log.Warn("could not stat agent settings; install will proceed without restore",
               {{"path", path.string()}, {"error", std::strerror(errno)}});
      continue;
    }
    auto snap = init::SnapshotFile(path);
    if (!snap) {
      log.Warn("could not back up agent settings; install will proceed without restore",
               {{"path", path.string()}, {"error", snap.error()}});
      continue;
    }
    auto installed = p->HooksInstalled(dir);
    out.push_back(
        {.provider = p, .file = std::move(*snap), .hooks_installed = installed && *installed});
  }
  return out;
}

void NoteInstalledSettings(std::vector<SettingsBackup>& backups) {
  for (SettingsBackup& b : backups) {
    auto now = base::ReadFile(b.file.path);
    if (now) b.installed = std::move(*now);
  }
}

void RestoreAgentSettings(const std::vector<SettingsBackup>& backups, const fs::path& dir,
                          const base::Logger& log) {
  for (const SettingsBackup& b : backups) {
    const std::string path = b.file.path.string();
    auto now = base::ReadFile(b.file.path);
    if (now && b.installed && *now != *b.installed) {
      // Changed during the run, by the user or the assistant: their version
      // stays, and only the trace hooks leave it (the repository's own come
      // back when init had installed them).
      auto removed = b.provider->UninstallHooks(dir);
      if (removed && b.hooks_installed) removed = b.provider->InstallHooks(dir);
      if (!removed)
        log.Warn("could not remove the trace hooks from changed agent settings",
                 {{"path", path}, {"error", removed.error()}});
      log.Warn("assistant settings changed during the trace run; only the trace hooks were removed",
               {{"path", path}});
      continue;
    }
    if (auto st = b.file.Restore(); !st) {
      log.Warn(b.file.existed ? "could not restore agent settings backup"
                              : "could not remove agent settings file created by trace run",
               {{"path", path}, {"error", st.error()}});
    }
  }
}

}  // namespace qb::tracecmd::run
