// The assistant's tool-use hooks. Around a file-writing tool the adapter
// keeps the file's content before the edit and the session's ledger gets
// the lines it wrote; around a shell tool every checkout the command may
// touch is snapshotted and compared afterwards, the other checkouts it works
// in are registered with the session, and links that a push run by the
// command left behind are handed to the user. Neither hook ever fails.
//
//   claudecode::Adapter claude;
//   (void)HandleAgentPreToolUse(claude, log);    // reads std::cin
//   (void)HandleAgentPostToolUse(claude, log);
#pragma once

#include <filesystem>
#include <iostream>
#include <istream>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "trace/agent/provider.h"
#include "trace/state/store.h"

namespace qb::tracecmd::hooks {

base::Status HandleAgentPreToolUse(trace::agent::Provider& provider, const base::Logger& log,
                                   std::istream& in = std::cin);
base::Status HandleAgentPostToolUse(trace::agent::Provider& provider, const base::Logger& log,
                                    std::istream& in = std::cin);

// The work for one input with at most one file path.
void HandleOnePreToolUse(trace::agent::Provider& provider, const trace::agent::HookInput& in,
                         const base::Logger& log);
void HandleOnePostToolUse(trace::agent::Provider& provider, const trace::agent::HookInput& in,
                          const base::Logger& log);

// The store of the checkout that holds the edited file, else the working
// folder's.
base::Result<trace::state::Located> LocateForHook(trace::agent::Provider& provider,
                                                  const trace::agent::HookInput& in);

// Whether any element of the path is exactly ".git" (either separator).
bool InsideGitDir(const std::string& path);

// Adds `root` to the session's checkouts in the working folder's store.
void RegisterSessionCheckout(const std::string& session_id, const std::filesystem::path& root,
                             const base::Logger& log);
void RegisterCommandCheckouts(trace::agent::Provider& provider, const trace::agent::HookInput& in,
                              const std::filesystem::path& root, const base::Logger& log);

// Records the change from `before` to `after` as the session's edit of
// `file`. With `held_since` (when `before` was taken), what other sessions
// recorded of the file from then on is theirs, not this edit's: two
// assistants' tool calls may overlap on one file.
// A store that cannot be written is told the user through `provider`
// (when given) and standard error (ReportStoreWrite).
void RecordFileEdit(const trace::state::Store& store, const std::string& session_id,
                    const std::string& file, const std::string& before, const std::string& after,
                    const base::Logger& log,
                    std::optional<base::TimePoint> held_since = std::nullopt,
                    trace::agent::Provider* provider = nullptr);

void NotifyPendingSessionLinks(trace::agent::Provider& provider, const trace::state::Store& store,
                               const base::Logger& log);

}  // namespace qb::tracecmd::hooks
