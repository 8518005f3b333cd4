// The managed git hooks: four small shell scripts in the repository's hooks
// folder that call `quillbeam trace hook git <name>` when the client is on
// the search path, and hand over to the hook the repository had before
// (kept aside as "<name>.quillbeam-backup", never overwritten).
//
//   auto dir = TRY(hooks::Install(git_dir, /*without_pre_push=*/false, log));
//   if (!hooks::IsInstalled(git_dir, false)) ...
//   TRY(hooks::Uninstall(git_dir));   // backups put back
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace qb::trace::hooks {

inline constexpr std::string_view kMarker = "# quillbeam-trace-managed";
inline constexpr std::string_view kBackupSuffix = ".quillbeam-backup";

struct HookDef {
  std::string_view name;
  bool pass_args;  // the hook's own arguments go to the client
  bool blocking;   // a failing client fails the hook
};

// commit-msg, post-commit, post-rewrite, pre-push, in that order.
const std::vector<HookDef>& HookTable();

// The script for a hook; with a backup path, the script ends by running the
// backup with the hook's arguments (and, for the hooks git feeds on standard
// input, the same input the client got).
std::string HookContent(std::string_view name, bool pass_args, bool blocking,
                        std::string_view backup_path);

// Installs the hooks (all four, or without pre-push) and returns the hooks
// folder. A set core.hooksPath, under which git would run none of them, is
// logged as a warning.
base::Result<std::filesystem::path> Install(const std::filesystem::path& git_dir,
                                            bool without_pre_push,
                                            const base::Logger& log = base::Logger());

// Removes the four managed hooks and puts their backups back.
base::Result<std::filesystem::path> Uninstall(const std::filesystem::path& git_dir);

// Whether each hook of the (possibly reduced) table is byte for byte the
// script Install would write now. Any doubt gives false.
bool IsInstalled(const std::filesystem::path& git_dir, bool without_pre_push);

// The common git directory's "hooks" folder (a linked worktree's hooks are
// the main repository's).
base::Result<std::filesystem::path> ResolveHooksDir(const std::filesystem::path& git_dir);
base::Result<std::filesystem::path> ResolveCommonDir(const std::filesystem::path& git_dir);

base::Status InstallSingleHook(const std::filesystem::path& hook_path,
                               const std::filesystem::path& backup_path, std::string_view name,
                               bool pass_args, bool blocking);
base::Status UninstallSingleHook(const std::filesystem::path& hook_path,
                                 const std::filesystem::path& backup_path);

}  // namespace qb::trace::hooks
