// The managed git hooks: four small shell scripts in the folder git runs
// hooks from that call `quillbeam trace hook git <name>` when the client is
// on the search path, and hand over to the hook the repository had before
// (kept aside as "<name>.quillbeam-backup" beside the script, found from
// the script's own path, so a moved repository keeps its chain).
//
// Hook managers rename the hooks they find (to "*.old", "*.legacy") and
// chain them: every managed script, wherever it was moved, runs the client
// only when no managed script of the same hook ran it earlier in the chain,
// and a repair chains whatever foreign hook it finds now.
//
//   auto dir = TRY(hooks::Install(git_dir, /*without_pre_push=*/false, log));
//   if (!hooks::IsInstalled(git_dir, false)) ...
//   TRY(hooks::Uninstall(git_dir));   // foreign hooks put back byte for byte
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
// Set by the first managed script of a chain to its hook's name, so a
// managed script a hook manager runs again further down skips the client.
inline constexpr std::string_view kChainVariable = "QUILLBEAM_TRACE_GIT_HOOK";

struct HookDef {
  std::string_view name;
  bool pass_args;  // the hook's own arguments go to the client
  bool blocking;   // a failing client fails the hook
};

// commit-msg, post-commit, post-rewrite, pre-push, in that order.
const std::vector<HookDef>& HookTable();

// The script for a hook. It chains "$0.quillbeam-backup" (the backup beside
// itself under its own name) and, when it is the first managed script of
// the chain, "<its folder>/<name>.quillbeam-backup"; a shell backup runs
// with "$0" set to the script's own path, as if git had run it there. The
// hooks git feeds on standard input hand the backup the same input the
// client got.
std::string HookContent(std::string_view name, bool pass_args, bool blocking);

// Where git runs this repository's hooks, and whether quillbeam may write
// there: the common git directory's "hooks" folder, or the folder
// core.hooksPath names when it lies inside the repository and holds nothing
// git tracks or would show as untracked (husky's generated ".husky/_").
struct HooksFolder {
  std::filesystem::path dir;
  bool from_hooks_path = false;  // core.hooksPath names it
  std::string refusal;           // why quillbeam does not write there; empty when it may
};
base::Result<HooksFolder> LocateHooksFolder(const std::filesystem::path& git_dir);

// The message of a refused folder: the folder, why, and the line each
// hook there needs to call the client.
std::string RefusalMessage(const HooksFolder& folder);

// Installs the hooks (all four, or without pre-push) and returns the hooks
// folder; fails with RefusalMessage where quillbeam may not write.
base::Result<std::filesystem::path> Install(const std::filesystem::path& git_dir,
                                            bool without_pre_push,
                                            const base::Logger& log = base::Logger());

// Removes every managed script of the hooks folder (wherever a hook manager
// moved one) and puts the backups back in their place.
base::Result<std::filesystem::path> Uninstall(const std::filesystem::path& git_dir);

// Whether each hook of the (possibly reduced) table is byte for byte the
// script Install would write now, with no repair due. Any doubt gives false.
bool IsInstalled(const std::filesystem::path& git_dir, bool without_pre_push);

// The common git directory's "hooks" folder (a linked worktree's hooks are
// the main repository's).
base::Result<std::filesystem::path> ResolveHooksDir(const std::filesystem::path& git_dir);
base::Result<std::filesystem::path> ResolveCommonDir(const std::filesystem::path& git_dir);

// One hook of the folder `dir`: the foreign hook found at its place is
// moved to the backup (a backup that is itself managed is dropped; an
// existing foreign backup is kept, beside the managed script a hook manager
// moved or under a numbered name), then the managed script is written and
// the managed scripts a manager moved are brought up to date.
base::Status InstallSingleHook(const std::filesystem::path& dir, const HookDef& hook);
// Every managed script of `dir` removed, each backup renamed to its place.
base::Status UninstallAll(const std::filesystem::path& dir);

}  // namespace qb::trace::hooks
