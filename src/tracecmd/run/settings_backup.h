// The assistants' settings files around a trace run: saved before the run
// installs its temporary hooks, put back when it ends. A file the user
// changed during the run keeps the user's version, less the hooks the run
// added (overwriting it with the backup would lose the user's edit).
//
//   auto backups = run::SnapshotAgentSettings(providers, dir, log);
//   run::NoteInstalledSettings(backups);   // after the run's install
//   ... the child runs ...
//   run::RestoreAgentSettings(backups, dir, log);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "trace/agent/provider.h"
#include "tracecmd/init/snapshot.h"

namespace qb::tracecmd::run {

struct SettingsBackup {
  trace::agent::Provider* provider = nullptr;
  // Its restore removes a file the run created with the folders made for
  // it, and nothing that was there before.
  init::FileSnapshot file;
  // Whether the assistant's own (not the run's) trace hooks were there.
  bool hooks_installed = false;
  // The file as the run's install left it; none when it could not be read.
  std::optional<std::string> installed;
};

std::vector<SettingsBackup> SnapshotAgentSettings(
    const std::vector<trace::agent::Provider*>& providers, const std::filesystem::path& dir,
    const base::Logger& log);

// Records each file as it is right after the run's install.
void NoteInstalledSettings(std::vector<SettingsBackup>& backups);

void RestoreAgentSettings(const std::vector<SettingsBackup>& backups,
                          const std::filesystem::path& dir, const base::Logger& log);

// True when `path` exists and is a folder.
bool DirExists(const std::filesystem::path& path);

}  // namespace qb::tracecmd::run
