// The lines one assistant shell command changed, attributed to its session.
// Before the command every checkout it may touch is snapshotted (work-tree
// hashes, staged index, HEAD and the HEAD reflog's end) under the call's
// key; afterwards each is compared with its snapshot and the changes, the
// command's own commits included, go to the session's ledger. A command
// that commits while it runs is checkpointed by the commit-msg hook and its
// HEAD moved on by post-commit, so those lines count once, in the commit.
//
//   CaptureWorktreeSnapshot(store, root, in.session_id, in.agent_id, in.tool_use_id, log);
//   TagShellCommand(provider, in, log);
//   ... the command runs ...
//   RecordCommandLineRanges(provider, in, store, root, log);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "trace/agent/provider.h"
#include "trace/git/worktree.h"
#include "trace/state/store.h"

namespace qb::tracecmd::hooks {

inline constexpr const char* kShellCallEnv = "QUILLBEAM_TRACE_SHELL_CALL";

// The hook's root, then the session's other checkouts that still exist.
std::vector<std::string> ShellSnapshotRoots(const trace::state::Store& store,
                                            const std::filesystem::path& root,
                                            const std::string& session_id);

// The files of a checkout in path order with their content hashes, through
// the store's hash cache (saved when it changed). Unchanged files' hashes
// are views of the old cache, which the listing holds.
struct CheckoutListing {
  std::unique_ptr<const base::MappedFile> cache_text;
  std::unique_ptr<const trace::git::HashCache> cache_tree;  // a text not in the compact form
  trace::git::WorktreeListing files;
};
// `beside`, when given, is work of the caller's that needs nothing of the
// listing: it runs on a thread of its own while a big tree is walked, else
// before the walk, and has returned when the listing is given.
base::Result<CheckoutListing> ListCheckout(const trace::state::Store& store,
                                           const std::filesystem::path& root,
                                           const base::Logger& log,
                                           const std::function<void()>& beside = {});

void CaptureWorktreeSnapshot(const trace::state::Store& store, const std::filesystem::path& root,
                             const std::string& session_id, const std::string& agent_id,
                             const std::string& tool_use_id, const base::Logger& log);

void TagShellCommand(trace::agent::Provider& provider, const trace::agent::HookInput& in,
                     const base::Logger& log);

void RecordCommandLineRanges(trace::agent::Provider& provider, const trace::agent::HookInput& in,
                             const trace::state::Store& store, const std::filesystem::path& root,
                             const base::Logger& log);

// The shell calls in progress that the running git hook belongs to: the one
// its environment names when a tagging adapter ran it; else, of the calls
// whose snapshot of this store is open, those whose assistant (the process
// that started their pre-tool-use hook, past a shell that only ran the
// hook) still runs and is above this process. A call whose assistant has
// gone is none, whatever still runs above it; nor is one that began
// kOpenCallAge ago or more (its post-tool-use never came), nor one of a
// session that ended.
inline constexpr std::chrono::hours kOpenCallAge{1};
base::Result<std::vector<trace::state::ShellCallKey>> ActiveShellCalls(
    const trace::state::Store& store);

// Called by commit-msg while a command of an active call commits: records
// the staged part of the command's changes and moves its snapshot to the
// staged state.
base::Status CheckpointActiveShellAttribution(const trace::state::Store& store,
                                              const std::filesystem::path& root,
                                              const std::vector<std::string>& staged,
                                              const base::Logger& log);

// Called by post-commit: the active commands' recorded HEAD becomes `sha`.
base::Status AdvanceActiveShellHead(const trace::state::Store& store,
                                    const std::filesystem::path& root, const std::string& sha);

// At a session's end: every shell call of the session that is still open
// (its post-tool-use never came) ends, in each checkout of the session.
void EndSessionShellCalls(const trace::state::Store& store, const std::filesystem::path& root,
                          const std::string& session_id, const base::Logger& log);

base::Status CopySessionRecord(const trace::state::Store& source, const trace::state::Store& target,
                               const std::string& session_id);

}  // namespace qb::tracecmd::hooks
