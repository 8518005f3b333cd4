#include "tracecmd/push/local_store.h"
#include "tracecmd/push/text.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "crafter/git_head.h"
#include "crafter/statement.h"
#include "materials/craft.h"
#include "sigstore/statement.h"
#include "trace/state/fsio.h"
#include "tracecmd/push/attach.h"
#include "tracecmd/push/finalize.h"
#include "tracecmd/push/gather.h"
#include "tracecmd/push/push.h"
#include "tracecmd/specs/specs.h"

namespace qb::tracecmd::push {

namespace fs = std::filesystem;
using ::attestation::v1::Attestation;
using google::protobuf::util::TimeUtil;

namespace {

google::protobuf::Timestamp ToTimestamp(base::TimePoint t) {
  return TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

bool TraceNoRedactFromEnv() {
  const char* v = std::getenv("QUILLBEAM_TRACE_NO_REDACT");
  if (!v) return false;
  std::string t = TrimSpace(v);
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

DiskMaterialSink::DiskMaterialSink(fs::path trace_dir, fs::path out_dir, bool no_redact,
                                   base::Logger log)
    : trace_dir_(std::move(trace_dir)),
      out_dir_(std::move(out_dir)),
      no_redact_(no_redact),
      log_(std::move(log)),
      backend_{.uploader = nullptr, .max_size = 0, .name = kLocalBackendName},
      started_at_(base::TimePoint(std::chrono::duration_cast<base::Nanos>(
          std::chrono::system_clock::now().time_since_epoch()))) {}

fs::path DiskMaterialSink::Relative(const fs::path& p) const {
  return p.lexically_relative(trace_dir_);
}

base::Result<std::string> MaterialContent(std::string artifact_content, std::string crafted_content,
                                          const fs::path& path) {
  if (!artifact_content.empty()) return artifact_content;
  if (!crafted_content.empty()) return crafted_content;
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Wrap("reading material content", bytes.error()));
  return *bytes;
}

base::Status DiskMaterialSink::WriteMaterial(const std::string& digest, std::string_view content) {
  fs::path dir = out_dir_ / "evidence";
  // Every folder below the trace directory is made without following a
  // link: the trace directory may sit in the work tree, where a clone can
  // bring one.
  if (auto st = trace::state::MakeDirs(trace_dir_, Relative(dir), 0700); !st)
    return base::Fail(base::Wrap("create materials directory", st.error()));
  std::string file = digest;
  for (char& c : file)
    if (c == ':') c = '-';
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..")
    return base::Failf("write material {}: not a file name", digest);
  if (auto st = trace::state::WriteAtomic(dir / file, content); !st)
    return base::Fail(base::Wrapf(st.error(), "write material {}: {}", digest));
  return base::Ok();
}

base::Result<std::string> DiskMaterialSink::AddMaterial(
    const std::string& name, const std::string& path, const std::string& kind,
    const std::map<std::string, std::string>& annotations) {
  workflowcontract::v1::CraftingSchema::Material::MaterialType type;
  if (!workflowcontract::v1::CraftingSchema::Material::MaterialType_Parse(kind, &type))
    return base::Failf("unknown material kind {}", base::Quote(kind));
  api::ContractMaterial contract;
  contract.set_type(type);
  contract.set_name(name);
  auto crafted = materials::Craft(
      {}, contract, path, backend_, nullptr, log_,
      materials::CraftOptions{.no_strict_validation = false, .skip_secret_redaction = no_redact_});
  if (!crafted) return base::Fail(base::Wrapf(crafted.error(), "crafting {} material: {}", kind));
  Attestation::Material m = std::move(crafted->material);
  if (!m.has_artifact())
    return base::Failf("material kind {} produced no artifact to store", base::Quote(kind));
  // Moved, not copied: a session's evidence can be hundreds of megabytes.
  std::string content = TRY(MaterialContent(std::move(*m.mutable_artifact()->mutable_content()),
                                            std::move(crafted->content), path));
  const std::string digest = m.artifact().digest();
  TRY(WriteMaterial(digest, content));
  // The statement names the file by its digest.
  m.set_inline_cas(false);
  m.mutable_artifact()->clear_content();
  if (!annotations.empty())
    for (const auto& [k, v] : annotations) (*m.mutable_annotations())[k] = v;
  materials_[name] = std::move(m);
  return digest;
}

base::Status DiskMaterialSink::WriteStatement(const fs::path& root,
                                              const std::string& cli_version) {
  Attestation att;
  *att.mutable_initialized_at() = ToTimestamp(started_at_);
  *att.mutable_finished_at() = TimeUtil::GetCurrentTime();
  att.mutable_workflow()->set_name(kDefaultTraceWorkflow);
  for (const auto& [name, m] : materials_) (*att.mutable_materials())[name] = m;
  auto head = crafter::GitRepoHead(root, log_);
  if (!head)
    log_.Debug("could not read the head commit; the statement has none", {{"error", head.error()}});
  else if (*head)
    *att.mutable_head() = **head;

  crafter::RendererV02 renderer(&att, {.version = cli_version, .digest = ""}, log_);
  auto statement = renderer.Statement();
  if (!statement) return base::Fail(base::Wrap("render statement", statement.error()));
  if (auto st = sigstore::ValidateStatement(*statement); !st)
    return base::Fail(base::Wrap("validate statement", st.error()));
  google::protobuf::util::JsonPrintOptions po;
  po.add_whitespace = true;
  std::string json;
  if (auto s = google::protobuf::util::MessageToJsonString(*statement, &json, po); !s.ok())
    return base::Fail(base::Wrap("encode statement", base::Error::New(std::string(s.message()))));
  if (auto st = trace::state::MakeDirs(trace_dir_, Relative(out_dir_), 0700); !st)
    return base::Fail(base::Wrap("create session directory", st.error()));
  return trace::state::WriteAtomic(out_dir_ / "statement.json", json);
}

StoredSessions StoreSessionsLocally(const trace::state::Store& store,
                                    std::vector<SessionEvidence>& list, const fs::path& folder,
                                    bool no_redact, const base::Logger& log, const fs::path& root,
                                    const std::string& cli_version) {
  StoredSessions out;
  const fs::path trace_dir = store.TraceDir();
  if (auto st = trace::state::MakeDirs(trace_dir, folder.lexically_relative(trace_dir), 0700);
      !st) {
    out.status = base::Fail(base::Wrap("create trace path", st.error()));
    return out;
  }
  for (SessionEvidence& ev : list) {
    fs::path dir = folder / trace::state::SanitizeID(ev.session_id);
    DiskMaterialSink sink(trace_dir, dir, no_redact, log);
    std::vector<SessionEvidence> one;
    one.push_back(std::move(ev));
    AttachedSessions added = AttachSessionEvidence(sink, store, one, no_redact, log);
    ev = std::move(one.front());
    if (added.sessions.empty()) {
      log.Warn("could not store the evidence of this session", {{"session", ev.session_id}});
      continue;
    }
    if (auto st = sink.WriteStatement(root, cli_version); !st) {
      out.status =
          base::Fail(base::Wrapf(st.error(), "write statement for session {}: {}", ev.session_id));
      return out;
    }
    log.Debug("session evidence stored", {{"session", ev.session_id},
                                          {"dir", dir.string()},
                                          {"materials", sink.Materials().size()}});
    out.stored++;
  }
  return out;
}

LocalStoreOutcome RunTraceLocalStore(const LocalStoreOpts& opts) {
  const base::Logger& log = opts.logger;
  auto located = trace::state::Locate(log);
  if (!located) return {.status = base::Fail(located.error())};
  const trace::state::Store& store = located->store;
  LocalStoreOutcome out{.folder = store.LocalSessionsDir()};
  const std::string mode = opts.mode.empty() ? "coding" : opts.mode;
  log.Debug("trace local store invoked", {{"state_dir", store.TraceDir().string()},
                                          {"repo_root", located->root.string()},
                                          {"trace_path", out.folder.string()},
                                          {"no_redact", opts.no_redact},
                                          {"mode", mode},
                                          {"allow_empty", opts.allow_empty}});
  auto gathered =
      GatherPushSessions(store, located->root.string(), mode, opts.allow_empty, log, opts.scope);
  if (!gathered) {
    out.status = base::Fail(gathered.error());
    return out;
  }
  if (gathered->evidence.empty()) {
    PruneOrphans(store, located->root, log);
    return out;
  }
  const int total = static_cast<int>(gathered->evidence.size());
  StoredSessions stored = StoreSessionsLocally(
      store, gathered->evidence, out.folder, opts.no_redact, log, located->root, opts.cli_version);
  out.stored = stored.stored;
  if (!stored.status) {
    out.status = stored.status;
    return out;
  }
  if (stored.stored == total) {
    FinalizePush(store, located->root, gathered->to_mark, log);
    for (const auto& ev : gathered->evidence) specs::ForgetKeptSpecs(store, ev.session_id, log);
    return out;
  }
  out.status =
      base::Failf("stored {} of {} AI coding sessions, the next push tries the others again",
                  stored.stored, total);
  return out;
}

base::Status HandlePrePushHookLocal(std::istream& in, bool run_by_git,
                                    const std::string& cli_version, const base::Logger& log,
                                    const std::string& remote) {
  LocalStoreOutcome r = RunTraceLocalStore({.logger = log,
                                            .no_redact = TraceNoRedactFromEnv(),
                                            .mode = "coding",
                                            .cli_version = cli_version,
                                            .allow_empty = false,
                                            .scope = ReadPushScope(in, run_by_git, remote)});
  if (!r.status) return base::Fail(base::Wrap("store session evidence locally", r.status.error()));
  if (r.stored > 0)
    log.Info(fmt::format("AI coding session evidence stored at {}", r.folder.string()),
             {{"sessions", r.stored}});
  else
    log.Info("no new AI coding session evidence to store");
  return base::Ok();
}

}  // namespace qb::tracecmd::push
