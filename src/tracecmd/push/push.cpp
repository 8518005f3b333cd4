#include "tracecmd/push/push.h"
#include "tracecmd/push/text.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "admin/dashboard.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/scope.h"
#include "frame/errors.h"
#include "trace/attribution/edit.h"
#include "trace/config/settings.h"
#include "trace/git/client.h"
#include "tracecmd/executor/executor.h"
#include "tracecmd/hooks/banner.h"
#include "tracecmd/push/attach.h"
#include "tracecmd/push/finalize.h"
#include "tracecmd/push/gather.h"
#include "tracecmd/specs/specs.h"

namespace qb::tracecmd::push {

PushIdentity ResolvePushIdentity(const std::filesystem::path& root, const TracePushOpts& opts) {
  PushIdentity id{opts.project_name, opts.organization, opts.workflow_name};
  if (!opts.explicit_identity &&
      (id.project.empty() || id.organization.empty() || id.workflow.empty())) {
    // A submodule's push goes by the settings its commit hooks went by.
    trace::config::TraceSettings c = trace::config::LoadTraceSettingsFromYML(root);
    if (id.project.empty()) id.project = c.project;
    if (id.organization.empty()) id.organization = c.organization;
    if (id.workflow.empty()) id.workflow = c.workflow;
  }
  if (id.workflow.empty()) id.workflow = kDefaultTraceWorkflow;
  return id;
}

std::vector<std::string> LogAttestedSessions(const std::string& dashboard_url,
                                             const std::string& organization,
                                             const std::vector<std::string>& session_ids,
                                             const base::Logger& log) {
  std::vector<std::string> links;
  // The address comes from the control plane and reaches the assistant: only
  // a plain http(s) address is used.
  std::string base = hooks::ShowableDashboardURL(dashboard_url) ? dashboard_url : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& sid : session_ids) {
    std::string link = admin::BuildDashboardURL(base, organization, "sessions", sid);
    if (link.empty() || !hooks::ShowableDashboardURL(link)) {
      log.Info("Coding session attested", {{"session", sid}});
      continue;
    }
    log.Info("Coding Session Available at " + link);
    links.push_back(std::move(link));
  }
  return links;
}

void FinalizePush(const trace::state::Store& store, const std::filesystem::path& root,
                  const std::vector<trace::state::CommitRecord>& to_mark, const base::Logger& log) {
  for (const auto& r : to_mark) {
    if (r.tracked) continue;
    trace::state::CommitRecord marked = r;
    marked.tracked = true;
    if (auto st = store.SaveCommitRecord(marked); !st)
      log.Debug("could not mark commit record as tracked", {{"sha", r.sha}, {"error", st.error()}});
  }
  // A session still running keeps its pre-edit snapshots and shell-call
  // checkpoints: without them its next edit would count every line of the
  // file as written by the assistant.
  std::set<std::string> running;
  if (auto sessions = store.LoadAllSessionRecords(); sessions)
    for (const auto& [sid, rec] : *sessions)
      if (rec.active) running.insert(sid);
  (void)store.WipeTraceDir(running);
  PruneOrphans(store, root, log);
}

namespace {

// Whether the checkout's copy of `file` holds any of `added` (fingerprints
// of lines).
bool HoldsAnyLine(const std::filesystem::path& root, const std::string& file,
                  const trace::state::LineCounts& added) {
  std::filesystem::path rel(file);
  if (rel.empty() || !rel.is_relative() ||
      std::any_of(rel.begin(), rel.end(), [](const auto& part) { return part == ".."; }))
    return false;
  auto text = base::ReadFile(root / rel);
  if (!text) return false;
  for (const auto& fp : trace::attribution::FingerprintLines(*text))
    if (added.Count(fp) > 0) return true;
  return false;
}

}  // namespace

std::set<std::string> SessionsWithWorkInTree(const trace::state::Store& store,
                                             const std::filesystem::path& root) {
  std::set<std::string> out;
  auto sessions = store.LoadAllSessionRecords();
  if (!sessions) return out;
  const base::TimePoint cutoff = store.Now() - trace::state::kStaleSessionAge;
  for (const auto& [sid, rec] : *sessions) {
    // Only a session old enough to go is read: its ledger is replayed whole.
    if (auto started = base::ParseRFC3339(rec.started_at); started && *started >= cutoff) continue;
    trace::state::AILineAttribution a = store.LoadAILineAttribution(sid);
    for (const auto& [file, open] : a.open)
      if (!open.added.Empty() && HoldsAnyLine(root, file, open.added)) {
        out.insert(sid);
        break;
      }
  }
  return out;
}

void PruneOrphans(const trace::state::Store& store, const std::filesystem::path& root,
                  const base::Logger& log) {
  auto client = trace::git::NewGitClient();
  auto reachable = client->LocalReachableSHAs(root.string());
  if (!reachable) {
    log.Debug("could not enumerate local branch SHAs; skipping orphan GC",
              {{"error", reachable.error()}});
    return;
  }
  std::map<std::string, bool> set;
  for (const auto& sha : *reachable) set[sha] = true;
  std::set<std::string> keep = SessionsWithWorkInTree(store, root);
  for (const auto& sid : keep)
    log.Debug("kept a session whose uncommitted lines the work tree holds", {{"session", sid}});
  if (auto st = store.GCOrphans(set, keep); !st)
    log.Debug("orphan GC failed; trace state is intact but not pruned", {{"error", st.error()}});
}

std::vector<trace::state::CommitRecord> StoredCommits(const GatheredSessions& gathered,
                                                      const std::vector<std::string>& stored,
                                                      const base::Logger& log) {
  // A session left out before the upload (no adapter, a transcript that
  // does not read) is not tried again for it; one whose upload failed is.
  std::set<std::string> failed;
  for (const auto& ev : gathered.evidence) failed.insert(ev.session_id);
  for (const auto& sid : stored) failed.erase(sid);
  std::vector<trace::state::CommitRecord> out;
  for (const auto& r : gathered.to_mark) {
    bool all_stored = std::none_of(r.session_ids.begin(), r.session_ids.end(),
                                   [&](const std::string& sid) { return failed.count(sid) > 0; });
    if (all_stored)
      out.push_back(r);
    else
      log.Debug("commit keeps a session whose evidence was not stored", {{"sha", r.sha}});
  }
  return out;
}

base::Status HandlePrePushHook(std::istream& in, bool run_by_git, TracePushOpts opts,
                               const std::string& remote) {
  opts.scope = ReadPushScope(in, run_by_git, remote);
  return RunTracePush(opts);
}

base::Status RunTracePush(const TracePushOpts& opts) {
  const base::Logger& log = opts.logger;
  auto located = TRY(trace::state::Locate(log));
  const trace::state::Store& store = located.store;
  const std::string root = located.root.string();
  const std::string mode = opts.mode.empty() ? "coding" : opts.mode;
  log.Debug("trace push invoked", {{"state_dir", store.TraceDir().string()},
                                   {"repo_root", root},
                                   {"allow_empty", opts.allow_empty},
                                   {"mode", mode}});
  GatheredSessions gathered =
      TRY(GatherPushSessions(store, root, mode, opts.allow_empty, log, opts.scope));
  if (gathered.evidence.empty()) {
    log.Info("no new AI coding session evidence to attest");
    // Records of commits no branch holds and stale sessions go whether or
    // not this push attested anything: a repository of human commits would
    // otherwise keep them for ever.
    PruneOrphans(store, located.root, log);
    return base::Ok();
  }

  const std::filesystem::path state_path = store.AttestationStatePath();
  base::ScopeExit remove_state([&state_path] {
    std::error_code ec;
    std::filesystem::remove(state_path, ec);
  });
  PushIdentity id = ResolvePushIdentity(located.root, opts);
  if (id.project.empty())
    return base::Fail(opts.explicit_identity
                          ? "no project name provided"
                          : "no project name found (pass via options or .quillbeam.yml)");
  log.Debug("resolved project for trace push", {{"project", id.project}});

  std::vector<executor::ExecutorOption> eopts = {executor::WithLocalStatePath(state_path.string()),
                                                 executor::WithLogger(log)};
  if (!id.organization.empty()) {
    log.Debug("forcing organization for trace push", {{"forced_org", id.organization}});
    eopts.push_back(executor::WithForcedOrganization(id.organization));
  }
  auto made = executor::NewAttestationExecutor(opts.actions_opts, opts.cli_version, eopts);
  if (!made) {
    log.Warn("skipping trace attestation", {{"error", made.error()}});
    return base::Fail(made.error());
  }
  // Declared after the state file's clean-up, so it is closed before the
  // file goes.
  std::unique_ptr<executor::AttestationExecutor> ex = std::move(*made);
  base::ScopeExit close_executor([&ex] { (void)ex->Close(); });

  auto attestation_id = ex->Init(id.workflow, id.project, opts.project_version);
  // The executor names the step in its failures.
  if (!attestation_id) return base::Fail(attestation_id.error());
  log.Debug("attestation initialized", {{"attestation_id", *attestation_id}});

  // The control-plane road always redacts.
  AttachedSessions added = AttachSessionEvidence(*ex, store, gathered.evidence, false, log);
  if (added.sessions.empty()) {
    log.Debug("no evidence successfully added, resetting attestation");
    (void)ex->Reset("cancellation", "no QUILLBEAM_AI_CODING_SESSION evidence added");
    return base::Ok();
  }

  log.Debug("pushing attestation");
  auto result = ex->Push();
  if (!result) return base::Fail(result.error());
  std::vector<std::string> links =
      LogAttestedSessions(result->ui_dashboard_url, result->GetOrganization(), added.sessions, log);
  if (opts.links_shown) {
    log.Debug("caller already showed the links; not recording them for an agent hook");
  } else if (!links.empty()) {
    if (auto st = store.SavePendingLinks(links); !st)
      log.Debug("could not record session links for the agent hook", {{"error", st.error()}});
  }
  log.Debug("attestation pushed, wiping single-use trace state");
  for (const auto& sid : added.sessions) {
    specs::RecordPushedSpecs(store, sid, added.spec_files[sid], log);
    specs::ForgetKeptSpecs(store, sid, log);
  }
  FinalizePush(store, located.root, StoredCommits(gathered, added.sessions, log), log);
  return base::Ok();
}

base::Status PrePushFailure(const base::Status& failure, bool trace_required,
                            const base::Logger& log) {
  if (failure) return base::Ok();
  if (trace_required)
    return base::Fail(
        base::Wrap("attestation failed (--require-trace is enabled)", failure.error()));
  auto [friendly, is_auth] = frame::AuthErrorMessage(failure.error());
  if (is_auth)
    log.Warn("AI coding session not uploaded: " + friendly + "; " + kSentAtNextPush);
  else
    log.Warn(std::string("AI coding session not uploaded; ") + kSentAtNextPush,
             {{"error", failure.error()}});
  return base::Ok();
}

}  // namespace qb::tracecmd::push
