// The assistant's session hooks: session start (record the session, check
// the credentials in the background, hand over the banner and the spec
// instruction), prompt submit (the spec reminder) and session end (the final
// transcript copy, the record made inactive, the spec folder removed), and
// the session tracking that every tool-use hook shares. A handler never
// fails its hook: whatever goes wrong is logged and success returned.
//
//   claudecode::Adapter claude;
//   (void)HandleAgentSessionStart(claude, check, log);           // reads std::cin
//   EnsureSessionTracked(claude, store, root, input, log);
#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <istream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "trace/agent/provider.h"
#include "trace/state/store.h"

namespace qb::tracecmd::hooks {

// Whether the control plane would accept the user's credentials for the
// organisation at push time. It runs on a thread of its own and may outlive
// the hook's wait; it must not refer to anything the caller frees.
using AuthCheck =
    std::function<base::Status(const base::Context& ctx, const std::string& organization)>;

base::Status HandleAgentSessionStart(trace::agent::Provider& provider, const AuthCheck& check,
                                     const base::Logger& log, std::istream& in = std::cin);
base::Status HandleAgentPromptSubmit(trace::agent::Provider& provider, const base::Logger& log,
                                     std::istream& in = std::cin);
base::Status HandleAgentSessionEnd(trace::agent::Provider& provider, const base::Logger& log,
                                   std::istream& in = std::cin);

// Makes sure the session has a record in `store` (copying its transcript
// when the record is new or learns a transcript), after installing the git
// hooks where due.
void EnsureSessionTracked(trace::agent::Provider& provider, const trace::state::Store& store,
                          const std::filesystem::path& root, const trace::agent::HookInput& in,
                          const base::Logger& log);

void SetSessionActive(const trace::state::Store& store, const std::string& session_id, bool active,
                      const base::Logger& log);

// The transcript-path back-fill: a record learns a path when it has none or
// its recorded file is gone.
bool RecordTranscriptPath(const trace::state::Store& store, trace::state::SessionRecord* record,
                          const std::string& path, const base::Logger& log);
void BackfillTranscriptPath(trace::agent::Provider& provider, const trace::state::Store& store,
                            const std::filesystem::path& root, trace::state::SessionRecord* record,
                            const std::string& path, const base::Logger& log);

// Installs the managed git hooks in a repository set up for tracing (its
// settings file names a project or selects local storage; a submodule the
// session's checkout holds goes by that checkout's). Where git runs the
// hooks from a folder quillbeam does not write, it warns that tracing is
// off and returns why (empty otherwise).
std::string AutoInstallGitHooks(const trace::state::Store& store, const std::filesystem::path& root,
                                const base::Logger& log);

// Whether two folder paths name one folder: equal once cleaned, else equal
// once links are resolved (false when either cannot be resolved).
bool SameDir(const std::filesystem::path& a, const std::filesystem::path& b);

// The session's location for the adapter's transcript copy; an empty
// folder stands for the root.
trace::agent::SessionLocation LocationOf(const std::string& session_id, const std::string& cwd,
                                         const std::string& transcript_path,
                                         const std::filesystem::path& root);

}  // namespace qb::tracecmd::hooks
