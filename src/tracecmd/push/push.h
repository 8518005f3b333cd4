// The pre-push road of the trace: every AI coding session behind the pushed
// commits becomes evidence, either one attestation in the control plane
// (`RunTracePush`) or a statement with its material files in the trace
// directory (`RunTraceLocalStore`). The git hook forms read the refs git
// pushes from standard input first; `PrePushFailure` decides whether a failure
// stops `git push`.
//
//   push::TracePushOpts o{.logger = log, .mode = "coding", .actions_opts = opts,
//                         .cli_version = version};
//   base::Status st = push::HandlePrePushHook(std::cin, /*run_by_git=*/true, o);
//   return push::PrePushFailure(st, trace_required, log);   // ok unless the trace is required
#pragma once

#include <filesystem>
#include <istream>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "frame/root.h"
#include "tracecmd/push/pushed_refs.h"

namespace qb::tracecmd::push {

// The options of one push.
struct TracePushOpts {
  base::Logger logger;
  // Go on when no new AI-assisted commit exists.
  bool allow_empty = false;
  std::string project_name;
  std::string organization;  // forced when not empty
  std::string workflow_name;
  std::string project_version;  // empty: the project's latest version
  // The caller settled project, organisation and workflow: the repository
  // settings file is not read.
  bool explicit_identity = false;
  // The caller shows the dashboard links itself; they are not kept for the
  // assistant's next hook.
  bool links_shown = false;
  std::string mode;  // empty: "coding"
  const frame::ActionsOpts* actions_opts = nullptr;
  std::string cli_version;
  // The commits covered; by default the current branch beyond its base.
  PushScope scope;
};

// Reads standard input to its end (git's list of pushed refs, used when
// git runs the hook), then RunTracePush over the pushed commits. `remote`
// is the remote's address git gives the hook.
base::Status HandlePrePushHook(std::istream& in, bool run_by_git, TracePushOpts opts,
                               const std::string& remote = "");
base::Status RunTracePush(const TracePushOpts& opts);

// What a failed pre-push command means: with the trace required, a failure
// that makes git refuse the push; otherwise a warning and success.
base::Status PrePushFailure(const base::Status& failure, bool trace_required,
                            const base::Logger& log);

// ---- The local session store.

struct LocalStoreOpts {
  base::Logger logger;
  bool no_redact = false;
  std::string mode;  // empty: "coding"
  std::string cli_version;
  bool allow_empty = false;
  PushScope scope;
};

struct LocalStoreOutcome {
  int stored = 0;
  std::filesystem::path folder;  // the local-sessions folder; empty when no store was found
  base::Status status;
};

// Reads standard input to its end as HandlePrePushHook does, then stores
// the sessions with the switch from QUILLBEAM_TRACE_NO_REDACT, mode
// "coding" and allow-empty off.
base::Status HandlePrePushHookLocal(std::istream& in, bool run_by_git,
                                    const std::string& cli_version, const base::Logger& log,
                                    const std::string& remote = "");
LocalStoreOutcome RunTraceLocalStore(const LocalStoreOpts& opts);

// QUILLBEAM_TRACE_NO_REDACT read as a boolean after trimming; anything
// else is false.
bool TraceNoRedactFromEnv();

}  // namespace qb::tracecmd::push
