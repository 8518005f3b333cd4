/*
 * Handles an assistant's session-start, prompt-submit and session-end hooks, keeping the stored
 * session record current and telling the user or the assistant what tracing does. Each handler
 * reads the hook input and locates the trace state, and returns Ok on every path, with failures
 * going to the log. Session start installs git hooks where tracing is set up, creates or completes
 * the record, marks it active, then builds the message. Session end saves the transcript path and
 * session data before it clears the active flag. The record has to exist before the flag can be
 * set, so tracking comes first.
 */
#include "tracecmd/hooks/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <system_error>

#include "trace/config/settings.h"
#include "trace/git/index_names.h"
#include "trace/githooks/hooks.h"
#include "trace/spec/folder.h"
#include "tracecmd/hooks/banner.h"
#include "tracecmd/hooks/input.h"
#include "tracecmd/hooks/record_update.h"
#include "tracecmd/hooks/shell_attribution.h"
#include "tracecmd/specs/specs.h"

namespace qb::tracecmd::hooks {

namespace fs = std::filesystem;
using trace::agent::HookInput;
using trace::agent::Provider;
using trace::state::SessionRecord;
using trace::state::Store;

trace::agent::SessionLocation LocationOf(const std::string& session_id, const std::string& cwd,
                                         const std::string& transcript_path, const fs::path& root) {
  return {.session_id = session_id,
          .cwd = cwd.empty() ? root.string() : cwd,
          .transcript_path = transcript_path};
}

// The textual comparison settles the plain case without touching the disk. Otherwise symbolic
// links are resolved, and a path that cannot be resolved counts as a different directory.
bool SameDir(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ea, eb;
  fs::path ra = fs::canonical(a, ea), rb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return ra == rb;
}

namespace {

// The settings file of a hook, read the first time a key is asked for and
// then once for all of them: a session start asks for up to four.
class HookSettings {
 public:
  explicit HookSettings(const fs::path& root) : root_(root) {}
  const trace::config::TraceSettings& Get() {
    if (!keys_) keys_ = trace::config::LoadTraceSettingsFromYML(root_);
    return *keys_;
  }
  bool LocalStorage() {
    const auto& storage = Get().storage;
    // A settings file that names no storage is not local.
    return storage && *storage == trace::config::kStorageLocal;
  }
  const fs::path& Root() const { return root_; }

 private:
  // A reference, not a copy: the path given to the constructor has to outlive this object.
  const fs::path& root_;
  std::optional<trace::config::TraceSettings> keys_;
};

// An active trace run decides by itself, and the settings file is then not consulted.
bool IsLocalStorage(const Store& store, HookSettings& settings) {
  if (store.IsTraceRunActive()) return store.IsTraceRunLocal();
  return settings.LocalStorage();
}

// Failure is only logged, so callers carry on as if the copy had been made.
void CopySession(Provider& provider, const Store& store, const trace::agent::SessionLocation& loc,
                 const base::Logger& log) {
  // The adapters take a mutable store; the store holds no state of its own.
  Store copy = store;
  if (auto s = provider.CopySessionData(copy, loc); !s)
    log.Debug("copy session data failed", {{"error", s.error()}});
}

// Whether the repository with the git directory `git_dir`, found at `rel`
// inside the checkout `outer`, is one of its submodules: git keeps a
// submodule's git directory in the outer repository's "modules" folder, or
// the outer index records the path itself (a gitlink). A clone that merely
// lies inside the work tree (a vendor/ checkout) is neither.
bool IsSubmoduleOf(const trace::state::Located& outer, const fs::path& git_dir,
                   const fs::path& rel) {
  std::error_code e1, e2;
  // The weak form of canonical accepts a path whose last parts do not exist, as in a repository
  // that has no "modules" folder.
  fs::path modules =
      fs::weakly_canonical(trace::state::CommonGitDir(outer.store.GitDir()) / "modules", e1);
  fs::path inner = fs::weakly_canonical(git_dir, e2);
  if (!e1 && !e2) {
    // Compares whole path components, not characters. With modules at /w/.git/modules, an inner
    // /w/.git/modules/lib matches, while /w/.git/modules2 differs in its last component. The
    // "modules" folder itself does not match, since something must follow it.
    auto m = std::mismatch(modules.begin(), modules.end(), inner.begin(), inner.end());
    if (m.first == modules.end() && m.second != inner.end()) return true;
  }
  // Covers a submodule whose git directory lies elsewhere, such as inside its own work tree. An
  // index that cannot be read answers no.
  auto names = trace::git::ReadIndexNames(outer.root.string());
  if (!names) return false;
  const std::string path = rel.lexically_normal().generic_string();
  return std::find(names->begin(), names->end(), path) != names->end();
}

// Whether tracing is set up for the store's repository: its settings file
// names a project or selects local storage. A submodule has no settings of
// its own; the checkout around it that the session works in decides. A
// repository inside that checkout which is none of its submodules (a
// nested clone of another project) gets no hooks, whatever it holds.
bool TracingSetUp(const Store& store, HookSettings& settings) {
  auto own = trace::state::Locate();
  std::optional<fs::path> rel;
  if (own && !SameDir(own->root, settings.Root())) {
    std::error_code ec;
    fs::path r = fs::relative(settings.Root(), own->root, ec);
    // `rel` is set only when the repository lies inside the located checkout: /w/lib seen from /w
    // gives "lib", while /x gives "../x" and is ignored.
    if (!ec && !r.empty() && *r.begin() != "..") rel = r;
  }
  // Comes before any settings are read, so a nested clone is turned down even if its own file
  // names a project.
  if (rel && !IsSubmoduleOf(*own, store.GitDir(), *rel)) return false;
  if (!settings.Get().project.empty() || settings.LocalStorage()) return true;
  // With no checkout around it, the repository's own settings were the last word.
  if (!rel) return false;
  HookSettings outer(own->root);
  return !outer.Get().project.empty() || outer.LocalStorage();
}

// Returns text only when git's hooks folder is one quillbeam does not install into; the caller
// shows it as the reason that tracing is off. Hooks already present, tracing not set up, a failed
// install and a successful one all give an empty string.
std::string AutoInstallGitHooks(const Store& store, HookSettings& settings,
                                const base::Logger& log) {
  fs::path git_dir = store.GitDir();
  bool run = store.IsTraceRunActive();
  // Asked first, so a repository that already has the hooks costs no settings read here.
  if (trace::hooks::IsInstalled(git_dir, run)) return "";
  if (!TracingSetUp(store, settings)) return "";
  auto folder = trace::hooks::LocateHooksFolder(git_dir);
  if (folder && !folder->refusal.empty()) {
    std::string off = "git runs this repository's hooks from " + folder->dir.string() +
                      " (core.hooksPath), where quillbeam does not install its hooks, so "
                      "commits get no session; run \"quillbeam trace init\" for the lines to "
                      "add there";
    log.Warn("Quillbeam Trace is off: " + off);
    return off;
  }
  if (auto s = trace::hooks::Install(git_dir, run, log); !s) {
    log.Warn("auto-install git hooks failed", {{"error", s.error()}});
    return "";
  }
  // The hooks are in place by now, so failing to note it does not undo the install.
  if (auto s = store.MarkTraceInitialized(); !s)
    log.Debug("mark trace initialized failed", {{"error", s.error()}});
  return "";
}

}  // namespace

// For callers that hold no settings yet; the file is read only if the hooks turn out to be
// missing.
std::string AutoInstallGitHooks(const Store& store, const fs::path& root, const base::Logger& log) {
  HookSettings settings(root);
  return AutoInstallGitHooks(store, settings, log);
}

// True only when the path changed and no error came back from the store. `record` may be null,
// which answers false, and its own copy is updated along with the stored one.
bool RecordTranscriptPath(const Store& store, SessionRecord* record, const std::string& path,
                          const base::Logger& log) {
  if (!record || path.empty() || record->transcript_path == path) return false;
  if (!record->transcript_path.empty()) {
    struct stat st;
    // Kept unless the recorded file is known to be gone.
    if (::stat(record->transcript_path.c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  // Kept so that the caller's record can be put back if the store cannot be updated.
  std::string old = record->transcript_path;
  record->transcript_path = path;
  // The change runs on a freshly loaded record and may run several times; answering false once the
  // path is there ends the passes. Below, only an error counts as failure, so a path that another
  // hook stored meanwhile is accepted too.
  auto saved = UpdateSessionRecord(store, record->session_id, [&](SessionRecord& r) {
    if (r.transcript_path == path) return false;
    r.transcript_path = path;
    return true;
  });
  if (!saved) {
    record->transcript_path = old;
    log.Debug("backfill transcript path failed", {{"error", saved.error()}});
    return false;
  }
  return true;
}

// Copies the session data only when a new path was recorded, so repeated hooks with the same path
// do not copy again. A null `record` never gets past the first line.
void BackfillTranscriptPath(Provider& provider, const Store& store, const fs::path& root,
                            SessionRecord* record, const std::string& path,
                            const base::Logger& log) {
  if (!RecordTranscriptPath(store, record, path, log)) return;
  CopySession(provider, store,
              LocationOf(record->session_id, record->cwd, record->transcript_path, root), log);
}

namespace {

// Creates the record the first time a session is seen. For a known session, a transcript path in
// the input may fill in the stored one, and without a path the existence check is enough.
void TrackSession(Provider& provider, const Store& store, const fs::path& root, const HookInput& in,
                  const base::Logger& log) {
  if (!in.transcript_path.empty()) {
    auto loaded = store.LoadSessionRecord(in.session_id);
    // A record that fails to load may still exist, so stopping here keeps it from being replaced
    // by a fresh one.
    if (!loaded) {
      log.Debug("load session record failed", {{"error", loaded.error()}});
      return;
    }
    if (*loaded) {
      BackfillTranscriptPath(provider, store, root, &**loaded, in.transcript_path, log);
      return;
    }
  } else if (store.SessionRecordExists(in.session_id)) {
    return;
  }
  log.Debug("tracking new session", {{"session_id", in.session_id},
                                     {"state_dir", store.Dir().string()},
                                     {"provider", provider.Name()}});
  SessionRecord r{.session_id = in.session_id,
                  .provider = provider.Name(),
                  .agent_version = in.agent_version,
                  .model = in.model,
                  .cwd = in.cwd,
                  .transcript_path = in.transcript_path,
                  .active = true,
                  .started_at = trace::state::NowTimestamp()};
  // Saved directly, because UpdateSessionRecord writes nothing when there is no record yet. If the
  // save fails, the session data is not copied either.
  if (auto s = store.SaveSessionRecord(r); !s) {
    log.Debug("save session record failed", {{"error", s.error()}});
    return;
  }
  CopySession(provider, store, LocationOf(in.session_id, in.cwd, in.transcript_path, root), log);
}

std::string EnsureSessionTracked(Provider& provider, const Store& store, const fs::path& root,
                                 HookSettings& settings, const HookInput& in,
                                 const base::Logger& log) {
  std::string off;
  // Git hooks are a matter for git repositories only; the session is tracked in either case.
  if (store.IsGit()) off = AutoInstallGitHooks(store, settings, log);
  TrackSession(provider, store, root, in, log);
  return off;
}

}  // namespace

void EnsureSessionTracked(Provider& provider, const Store& store, const fs::path& root,
                          const HookInput& in, const base::Logger& log) {
  HookSettings settings(root);
  EnsureSessionTracked(provider, store, root, settings, in, log);
}

void SetSessionActive(const Store& store, const std::string& session_id, bool active,
                      const base::Logger& log) {
  auto loaded = store.LoadSessionRecord(session_id);
  if (!loaded) {
    log.Debug("load session record failed", {{"error", loaded.error()}});
    return;
  }
  // Leaves early when there is no record or the flag is already right, which spares the lock and
  // the rewrite. The change below tests the flag again, since another hook may have set it in
  // between.
  if (!*loaded || (*loaded)->active == active) return;
  auto saved = UpdateSessionRecord(store, session_id, [&](SessionRecord& r) {
    if (r.active == active) return false;
    r.active = active;
    return true;
  });
  if (!saved)
    log.Debug("update session record failed", {{"error", saved.error()}, {"active", active}});
}

base::Status HandleAgentSessionStart(Provider& provider, const AuthCheck& check,
                                     const base::Logger& log, std::istream& input) {
  auto in = AcceptHookInput(provider, input, "session-start", log);
  if (!in) return base::Ok();
  log.Debug("session-start hook invoked", {{"session_id", in->session_id}});
  auto located = trace::state::Locate(log);
  if (!located) {
    log.Debug("session-start: no trace state located", {{"error", located.error()}});
    return base::Ok();
  }
  const Store& store = located->store;
  const fs::path& root = located->root;
  HookSettings settings(root);
  // Has to run before SetSessionActive, which does nothing without a record. A new record starts
  // out active, so the call after it matters for a session that ended and is taken up again.
  const std::string off = EnsureSessionTracked(provider, store, root, settings, *in, log);
  SetSessionActive(store, in->session_id, true, log);
  bool local = IsLocalStorage(store, settings);
  // A repository never set up for tracing (no project, no local storage,
  // no trace run) records nothing that reaches a push: nothing to announce
  // and no credentials to check.
  const bool tracing = store.IsTraceRunActive() || TracingSetUp(store, settings);

  std::string organization, problem;
  // The dashboard query waits up to 2 seconds as the credential check does;
  // it runs beside the check, so a server that never answers costs the
  // session one wait, not two.
  std::future<std::string> dashboard;
  // Only the banner shows the dashboard address, so providers without one do not start the query.
  if (tracing && !local && provider.SupportsSessionStartBanner()) {
    try {
      dashboard = std::async(std::launch::async, [log] { return HookDashboardURL(log); });
    } catch (const std::system_error&) {
      // When no thread can be started, the query runs inside get() instead, after the credential
      // check. The logger is captured by copy, so the task does not depend on the caller's
      // reference.
      dashboard = std::async(std::launch::deferred, [log] { return HookDashboardURL(log); });
    }
  }
  // `problem` stays empty in local mode and where tracing is not set up, so no credential message
  // appears there.
  if (tracing && !local) {
    organization = settings.Get().organization;
    problem = SessionAuthProblem(check, organization, log);
  }

  trace::agent::SessionStartMessage msg;
  if (provider.SupportsSessionStartInstruction()) {
    // True for providers that take prompt reminders, the ones HandleAgentPromptSubmit serves,
    // unless the provider says that it deduplicates the instruction.
    bool skip = provider.SupportsPromptReminder();
    if (auto* d = dynamic_cast<trace::agent::SessionStartInstructionDeduplicator*>(&provider);
        d && d->DeduplicatesSessionStartInstruction())
      skip = false;
    std::string instruction = specs::SessionSpecInstruction(root, in->session_id, skip, log);
    // Without a banner the instruction is the only way to reach the user, so the assistant is
    // asked to pass the problem on.
    if (!problem.empty() && !provider.SupportsSessionStartBanner()) {
      std::string text =
          "Quillbeam Trace cannot upload this session when the user pushes, because the "
          "Quillbeam CLI credentials are not accepted: " +
          problem + ". Tell the user now, in one line, to fix this before they push.";
      if (!instruction.empty()) text += "\n\n" + instruction;
      instruction = text;
    }
    // Put in front of whatever is there already, so the order is tracing off, then credentials,
    // then the spec instruction.
    if (!off.empty() && !provider.SupportsSessionStartBanner()) {
      std::string text = "Quillbeam Trace is not recording this session: " + off +
                         ". Tell the user now, in one line.";
      if (!instruction.empty()) text += "\n\n" + instruction;
      instruction = text;
    }
    msg.instruction = instruction;
  }
  if (provider.SupportsSessionStartBanner() && tracing) {
    std::string text;
    // One state is shown, checked in this order: tracing off, local mode, then uploading. In the
    // first case the dashboard result is never asked for, though destroying the future still waits
    // for a query already running on its own thread.
    if (!off.empty()) {
      text = "Quillbeam Trace is not recording this session: " + off + ".";
    } else if (local) {
      text = "Quillbeam Trace is recording this session in local mode.";
      std::string dir = store.LocalSessionsDir().string();
      if (!dir.empty())
        text += "\nQuillbeam Trace writes the session evidence to " + dir + " " +
                (store.IsTraceRunActive() ? "when this run finishes" : "when you push") + ".";
    } else {
      // get() waits for the query to finish and may be called only once on a future; valid()
      // guards against one that was never started.
      text = SessionStartBanner(dashboard.valid() ? dashboard.get() : "", organization,
                                settings.Get().project);
      if (!problem.empty())
        text += "\n\nQuillbeam Trace cannot upload this session when you push: " + problem + ".";
    }
    msg.banner = "\n\n" + text + "\n";
  }
  if (!msg.Empty()) {
    if (auto s = provider.AnnounceSessionStart(msg); !s)
      log.Debug("session-start: failed to send the session-start message", {{"error", s.error()}});
  }
  return base::Ok();
}

base::Status HandleAgentPromptSubmit(Provider& provider, const base::Logger& log,
                                     std::istream& input) {
  // Tested before the input is touched, so for other providers this hook does nothing at all.
  if (!provider.SupportsPromptReminder()) return base::Ok();
  auto in = AcceptHookInput(provider, input, "prompt-submit", log);
  if (!in) return base::Ok();
  log.Debug("prompt-submit hook invoked", {{"session_id", in->session_id}});
  auto located = trace::state::Locate(log);
  if (!located) {
    log.Debug("prompt-submit: no trace state located", {{"error", located.error()}});
    return base::Ok();
  }
  specs::CaptureSkillLoads(provider, located->store, *in, log);
  std::string reminder = specs::SessionSpecReminder(located->root, in->session_id, log);
  // Called even when the reminder is empty; that case is left to the provider.
  if (auto s = provider.AnnouncePromptSubmit(reminder); !s)
    log.Debug("prompt-submit: failed to send the spec reminder", {{"error", s.error()}});
  return base::Ok();
}

base::Status HandleAgentSessionEnd(Provider& provider, const base::Logger& log,
                                   std::istream& input) {
  auto in = AcceptHookInput(provider, input, "session-end", log);
  if (!in) return base::Ok();
  log.Debug("session-end hook invoked", {{"session_id", in->session_id}});
  auto located = trace::state::Locate(log);
  if (!located) {
    log.Debug("session-end: no trace state located", {{"error", located.error()}});
    return base::Ok();
  }
  Store& store = located->store;
  const fs::path& root = located->root;
  // The stored record is needed only to fill in a transcript path, so without one in the input it
  // is not loaded.
  if (!in->transcript_path.empty()) {
    std::optional<SessionRecord> record;
    if (auto loaded = store.LoadSessionRecord(in->session_id); !loaded)
      log.Debug("load session record failed", {{"error", loaded.error()}});
    else
      record = std::move(*loaded);
    // A missing or unreadable record is passed as null and changes nothing. The plain recording is
    // enough here, because the session data is copied next whether or not the path was new.
    RecordTranscriptPath(store, record ? &*record : nullptr, in->transcript_path, log);
  }
  CopySession(provider, store, LocationOf(in->session_id, in->cwd, in->transcript_path, root), log);
  specs::CaptureSkillLoads(provider, store, *in, log);
  SetSessionActive(store, in->session_id, false, log);
  EndSessionShellCalls(store, root, in->session_id, log);
  // The captures stay in the store until a push records them: the usual
  // order is to quit the assistant, then commit and push.
  if (auto s = trace::spec::Keep(root, in->session_id, store); !s)
    log.Debug("session-end: could not keep the session spec",
              {{"error", s.error()}, {"session_id", in->session_id}});
  // Runs even if keeping the spec failed; each step of the session end logs its own failure and
  // lets the next one go ahead.
  if (auto s = store.RemoveSpecRedactions(in->session_id); !s)
    log.Debug("session-end: could not remove the redacted spec copies",
              {{"error", s.error()}, {"session_id", in->session_id}});
  log.Debug("session ended", {{"session_id", in->session_id}});
  return base::Ok();
}

}  // namespace qb::tracecmd::hooks
