/*
 * Runs before and after an assistant's tool call so that the lines the tool wrote can be credited
 * to its session. The pre-tool hook finds the checkout, tracks the session there and takes a
 * snapshot, of the worktree for a shell command or of the file for an edit. The post-tool hook
 * compares the result with the earlier state and records the lines. Checkouts other than the
 * session's own are listed in its session record along the way. Most failures are logged and end
 * or shorten the work; the hook itself still reports success.
 */
#include "tracecmd/hooks/tool_use.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "trace/attribution/commit.h"
#include "trace/attribution/edit.h"
#include "trace/git/lfs.h"
#include "trace/skill/paths.h"
#include "tracecmd/hooks/input.h"
#include "tracecmd/hooks/record_update.h"
#include "tracecmd/hooks/session.h"
#include "tracecmd/hooks/shell_attribution.h"
#include "tracecmd/hooks/shell_dirs.h"
#include "tracecmd/hooks/store_notice.h"
#include "tracecmd/hooks/worktree_file.h"
#include "tracecmd/specs/specs.h"

namespace qb::tracecmd::hooks {

namespace fs = std::filesystem;
using trace::agent::HookInput;
using trace::agent::Provider;
using trace::state::SessionRecord;
using trace::state::Store;

// Compares whole path components, so ".github" and "x.git" do not match. Backslashes count as
// separators, and cleaning comes first: "/r/.git/../a" is "/r/a" and lies outside.
bool InsideGitDir(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  p = trace::skill::CleanPath(p);
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (std::string_view(p).substr(start, end - start) == ".git") return true;
    start = end + 1;
  }
  return false;
}

// A file-writing tool is located by the folder of its file, which may belong to another checkout
// than the session's. Other tools, and a write without a path, fall back to Locate().
base::Result<trace::state::Located> LocateForHook(Provider& provider, const HookInput& in) {
  if (in.file_path.empty() || !provider.IsFileWritingTool(in.tool_name))
    return trace::state::Locate();
  if (InsideGitDir(in.file_path))
    return base::Failf("{} is inside a .git folder, not in a checkout", in.file_path);
  return trace::state::LocateFrom(fs::path(in.file_path).parent_path());
}

// Adds root to the list of checkouts in the record kept by the session's own checkout. Nothing
// happens when root is that checkout, and a session without a record there is left unregistered.
void RegisterSessionCheckout(const std::string& session_id, const fs::path& root,
                             const base::Logger& log) {
  auto own = trace::state::Locate();
  if (!own || SameDir(own->root, root)) return;
  auto record = own->store.LoadSessionRecord(session_id);
  // Two cases end here: the load failed, or it succeeded and found no record. The log fields tell
  // them apart.
  if (!record || !*record) {
    log.Debug(
        "no session record in the session's checkout; shell commands will not snapshot "
        "this checkout",
        record ? base::LogFields{{"root", root.string()}}
               : base::LogFields{{"error", record.error()}, {"root", root.string()}});
    return;
  }
  const std::string entry = root.string();
  // The callback returns false when the entry is already listed, leaving the record as it was. The
  // list is kept sorted and without repeats.
  auto saved = UpdateSessionRecord(own->store, session_id, [&](SessionRecord& r) {
    if (std::find(r.checkouts.begin(), r.checkouts.end(), entry) != r.checkouts.end()) return false;
    r.checkouts.push_back(entry);
    std::sort(r.checkouts.begin(), r.checkouts.end());
    return true;
  });
  if (!saved)
    log.Debug("register session checkout failed", {{"error", saved.error()}, {"root", entry}});
}

// Called both before and after a command. A folder that "git clone" is about to make does not
// exist at the first call and is passed over; the second call finds it.
void RegisterCommandCheckouts(Provider& provider, const HookInput& in, const fs::path& root,
                              const base::Logger& log) {
  if (in.command.empty()) return;
  std::string start = in.cwd;
  if (start.empty()) {
    std::error_code ec;
    // If this fails too, start is empty, which CommandCheckoutDirs takes as an unknown folder:
    // only absolute and home paths then count.
    start = fs::current_path(ec).string();
  }
  for (const std::string& dir : CommandCheckoutDirs(in.command, start)) {
    std::error_code ec;
    if (InsideGitDir(dir) || !fs::exists(dir, ec)) continue;
    auto located = trace::state::LocateFrom(dir);
    // Skips the checkout the caller already handles and stores that are not git's.
    if (!located || !located->store.IsGit() || SameDir(located->root, root)) continue;
    log.Debug("shell command works in another checkout", {{"root", located->root.string()}});
    EnsureSessionTracked(provider, located->store, located->root, in, log);
    RegisterSessionCheckout(in.session_id, located->root, log);
  }
}

namespace {

// The ledger's name of a file: relative to the root with forward slashes,
// also when the path reaches the file through a link; as given otherwise.
std::string FileKey(const std::string& path, const fs::path& root) {
  fs::path p(path);
  if (!p.is_absolute()) return path;
  auto inside = [&](const fs::path& candidate) -> std::optional<std::string> {
    // For root /r, "/r/a/../b.c" gives "b.c", while "/q/b.c" gives "../q/b.c" and is refused. This
    // step works on the text alone and touches no disk.
    fs::path rel = candidate.lexically_normal().lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
  };
  if (auto k = inside(p)) return *k;
  std::error_code ec;
  // Only the parent is resolved. The file itself may be gone after the edit, and if it is a link
  // it must keep its own name.
  fs::path dir = fs::canonical(p.parent_path(), ec);
  if (!ec) {
    if (auto k = inside(dir / p.filename())) return *k;
  }
  return path;
}

}  // namespace

// Settles the open lines this edit replaced, computes the edit, takes out lines that other
// sessions wrote since held_since, and records the rest. Without held_since nothing is taken out.
// file must be the ledger's name for it, as FileKey gives it.
void RecordFileEdit(const Store& store, const std::string& session_id, const std::string& file,
                    const std::string& before, const std::string& after, const base::Logger& log,
                    std::optional<base::TimePoint> held_since, Provider* provider) {
  if (SkipNameNotUtf8(session_id, file, log)) return;
  // Only this file's open lines matter here: the rest of the ledger is not
  // built into records.
  std::optional<trace::state::OpenLines> open = store.LoadOpenLines(session_id, file);
  trace::state::LineSet replaced =
      trace::attribution::ReplacedLines(open ? &*open : nullptr, before);
  // A failure here is only logged; the new lines are still recorded.
  if (auto s = store.SettleLines(session_id, file, replaced); !s)
    log.Debug("post-tool-use: settle replaced lines failed", {{"error", s.error()}});
  trace::attribution::Edit e = trace::attribution::WithRenewedLastLine(
      before, after, trace::attribution::ComputeEdit(before, after));
  if (e.changed && held_since) {
    trace::state::LineSet others = store.OtherEditsSince(session_id, file, *held_since);
    if (!others.IsEmpty()) {
      e = trace::attribution::DropOthers(others, after, std::move(e));
      log.Debug("post-tool-use: lines other sessions wrote meanwhile left to them",
                {{"file", file}, {"added", others.added.size()}});
    }
  }
  // Tested after the step above, which may have put another edit in e.
  if (!e.changed) return;
  auto recorded = store.RecordEdit(session_id, file, trace::attribution::ToEditRecord(e));
  // Called before the failure return, because a success matters too: it brings out the notice of
  // edits lost earlier.
  ReportStoreWrite(provider, store, session_id, file, recorded, log);
  if (!recorded) {
    log.Debug("post-tool-use: record line ranges failed", {{"error", recorded.error()}});
    return;
  }
  log.Debug("line ranges recorded", {{"ranges", e.ranges.size()}, {"file", file}});
}

// Joins the pending links into one message, one per line. They are kept for later only when the
// agent cannot show messages at all; any other failure is logged and clears them just as success
// does.
void NotifyPendingSessionLinks(Provider& provider, const Store& store, const base::Logger& log) {
  std::vector<std::string> links = store.PendingLinks();
  if (links.empty()) return;
  std::string text;
  for (const std::string& l : links) {
    if (!text.empty()) text += "\n";
    text += "Coding Session Available at " + l;
  }
  auto s = provider.AnnounceToUser(text);
  if (!s && base::Is(s.error(), trace::agent::ErrAgentCannotShowMessages())) {
    log.Debug("agent cannot show messages; leaving the session links for later");
    return;
  }
  if (!s)
    log.Debug("could not surface session links through the agent", {{"error", s.error()}});
  else
    log.Debug("session links handed to the agent", {{"links", links.size()}});
  store.ClearPendingLinks();
}

// Everything here has to happen before the tool runs, while the old content is still there to
// capture.
void HandleOnePreToolUse(Provider& provider, const HookInput& in, const base::Logger& log) {
  log.Debug("pre-tool-use hook invoked", {{"session_id", in.session_id}});
  auto located = LocateForHook(provider, in);
  if (!located) {
    log.Debug("pre-tool-use: no trace state located", {{"error", located.error()}});
    return;
  }
  Store& store = located->store;
  const fs::path& root = located->root;
  EnsureSessionTracked(provider, store, root, in, log);
  specs::CaptureSkillLoads(provider, store, in, log);
  if (provider.IsCommandTool(in.tool_name)) {
    // Registration precedes the snapshot: a checkout missing from the session record gets none
    // from shell commands, as the message in RegisterSessionCheckout says.
    RegisterCommandCheckouts(provider, in, root, log);
    CaptureWorktreeSnapshot(store, root, in.session_id, in.agent_id, in.tool_use_id, log);
    TagShellCommand(provider, in, log);
  } else if (!provider.IsFileWritingTool(in.tool_name)) {
    log.Debug("pre-tool-use: not a tracked tool, skipping", {{"tool", in.tool_name}});
  } else if (!in.file_path.empty()) {
    if (auto s = provider.CaptureFileSnapshot(store, in); !s)
      log.Debug("pre-tool-use: capture snapshot failed",
                {{"error", s.error()}, {"file", in.file_path}});
    RegisterSessionCheckout(in.session_id, root, log);
  } else {
    log.Debug("pre-tool-use: file-writing tool produced no file path, skipping",
              {{"tool", in.tool_name}});
  }
}

namespace {

// U+FFFD encoded in UTF-8, searched for bytewise in file names.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

// A command is recorded through the worktree comparison; a file edit goes on to read the file,
// find its earlier content and call RecordFileEdit. Tools of neither kind only have their skill
// loads captured.
void HandleOnePostToolUse(Provider& provider, const HookInput& in, const base::Logger& log) {
  bool command = provider.IsCommandTool(in.tool_name);
  bool writing = provider.IsFileWritingTool(in.tool_name);
  if (!command && !writing) {
    if (auto located = trace::state::Locate())
      specs::CaptureSkillLoads(provider, located->store, in, log);
    log.Debug("post-tool-use: not a tracked tool, skipping", {{"tool", in.tool_name}});
    return;
  }
  if (writing && in.file_path.empty()) {
    log.Debug("post-tool-use: file-writing tool produced no file path, skipping",
              {{"tool", in.tool_name}});
    return;
  }
  log.Debug("post-tool-use hook invoked",
            {{"session_id", in.session_id}, {"tool", in.tool_name}, {"file", in.file_path}});
  auto located = LocateForHook(provider, in);
  if (!located) {
    log.Debug("post-tool-use: no trace state located", {{"error", located.error()}});
    return;
  }
  Store& store = located->store;
  const fs::path& root = located->root;
  EnsureSessionTracked(provider, store, root, in, log);
  if (command) {
    RecordCommandLineRanges(provider, in, store, root, log);
    RegisterCommandCheckouts(provider, in, root, log);
    // After a failed command the links stay pending for a later one.
    if (!in.tool_failed) NotifyPendingSessionLinks(provider, store, log);
    return;
  }
  RegisterSessionCheckout(in.session_id, root, log);
  // Three outcomes: an error, which ends the work; no file; or its content. A missing file becomes
  // empty text further down, so a deletion is an edit that removes the lines.
  auto after = ReadWorktreeFile(in.file_path);
  if (!after) {
    log.Debug("post-tool-use: cannot read file after edit",
              {{"error", after.error()}, {"file", in.file_path}});
    provider.CleanupAfterEdit(store, in);
    return;
  }
  if (!*after && in.file_path.find(kReplacementCharacter) != std::string::npos) {
    // The assistant handed the name on as JSON, which holds only UTF-8: a
    // name of other bytes arrives with U+FFFD in their place and names no
    // file, so git's name for the file never meets the edit's.
    log.Warn(
        "the edit of a file whose name is not valid UTF-8 is not recorded; its lines are not "
        "attributed to the session",
        {{"session_id", in.session_id}, {"file", in.file_path}});
    provider.CleanupAfterEdit(store, in);
    return;
  }
  std::string after_text = std::move(*after).value_or("");
  // Without earlier content the edit starts from empty text, as for a new file.
  std::string before = provider.ResolveBeforeContent(store, in, after_text).value_or("");
  const std::string key = FileKey(in.file_path, root);
  // A file git-lfs keeps is committed as its pointer: the edit is the
  // pointer's, so that the commit's lines are the session's.
  if (trace::git::LfsFiles lfs(root.string()); lfs.Tracked(key)) {
    // Both sides are converted, so that pointer is compared with pointer and not with the real
    // content.
    before = trace::git::LfsPointer(before);
    after_text = trace::git::LfsPointer(after_text);
    log.Debug("post-tool-use: file kept by git-lfs, its pointer recorded", {{"file", key}});
  }
  // The snapshot time is looked up by the path as the hook gave it, not by key, and is read before
  // the cleanup below.
  RecordFileEdit(store, in.session_id, key, before, after_text, log,
                 store.FileSnapshotTime({in.session_id, in.file_path, in.tool_use_id}), &provider);
  provider.CleanupAfterEdit(store, in);
}

namespace {

// Runs the handler once per file. A call naming several files is split into copies that differ
// only in file_path, so one tool_use_id may be handled several times; a call without a list is
// passed on as it came.
template <class F>
void ForEachFile(Provider& provider, std::istream& input, std::string_view event,
                 const base::Logger& log, F&& handle) {
  auto in = AcceptHookInput(provider, input, event, log);
  if (!in) return;
  if (in->file_paths.empty()) {
    handle(*in);
    return;
  }
  std::vector<std::string> paths = std::move(in->file_paths);
  // A moved-from vector has no guaranteed content. Clearing it ensures that the copies carry no
  // list of their own.
  in->file_paths.clear();
  for (const std::string& p : paths) {
    HookInput one = *in;
    one.file_path = p;
    handle(one);
  }
}

}  // namespace

base::Status HandleAgentPreToolUse(Provider& provider, const base::Logger& log,
                                   std::istream& input) {
  ForEachFile(provider, input, "pre-tool-use", log,
              [&](const HookInput& in) { HandleOnePreToolUse(provider, in, log); });
  // Ok is returned even when the input was not accepted or the handler gave up, so trouble in here
  // shows in the log and not in the status.
  return base::Ok();
}

base::Status HandleAgentPostToolUse(Provider& provider, const base::Logger& log,
                                    std::istream& input) {
  ForEachFile(provider, input, "post-tool-use", log,
              [&](const HookInput& in) { HandleOnePostToolUse(provider, in, log); });
  return base::Ok();
}

}  // namespace qb::tracecmd::hooks
