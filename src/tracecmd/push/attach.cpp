#include "tracecmd/push/attach.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/freed_memory.h"
#include "base/json.h"
#include "base/log_time.h"
#include "base/scope.h"
#include "tracecmd/specs/skill_materials.h"
#include "tracecmd/specs/spec_materials.h"

namespace qb::tracecmd::push {

namespace session = materials::ai::session;

std::string EvidenceName(std::string_view session_id) {
  std::string head(session_id.substr(0, std::min<size_t>(6, session_id.size())));
  for (char& c : head)
    if (c == '_') c = '-';
  return "ai-coding-session-" + head;
}

std::string EncodeEvidenceFile(const session::Evidence& e) {
  return base::EscapeHTMLInJSON(session::EncodeEvidence(e, 2)) + "\n";
}

namespace {

base::Status WriteAll(int fd, std::string_view bytes) {
  if (base::WriteFull(fd, bytes)) return base::Ok();
  return base::Fail(base::Error::New(std::strerror(errno)));
}

// EncodeEvidenceFile's bytes, written part by part: a long session's text
// is never held whole beside its records. The parts are cut between
// tokens, so escaping each on its own escapes the whole.
base::Status WriteEvidenceFile(int fd, const session::Evidence& e) {
  TRY(session::WriteEvidence(e, 2, [fd](std::string_view part) {
    return WriteAll(fd, base::EscapeHTMLInJSON(std::string(part)));
  }));
  return WriteAll(fd, "\n");
}

}  // namespace

base::Status AddSessionEvidence(executor::SpecMaterialAdder& adder, const std::string& name,
                                session::Evidence& evidence) {
  // The file holds the transcript before redaction: only its owner may read
  // it, and it never outlives this call.
  std::string path =
      (std::filesystem::temp_directory_path() / "quillbeam-trace-XXXXXX.json").string();
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0)
    return base::Fail(base::Wrap("create temp file", base::Error::New(std::strerror(errno))));
  base::ScopeExit remove([&path] { ::unlink(path.c_str()); });
  base::Status written = WriteEvidenceFile(fd, evidence);
  if (::close(fd) != 0 && written) written = base::Fail(base::Error::New(std::strerror(errno)));
  if (!written) return base::Fail(base::Wrap("write evidence", written.error()));
  // The file holds it now, raw session included, and crafting reads it
  // from there: the session's raw records (most of a long session) are not
  // kept beside what crafting builds.
  evidence.data.raw_session.clear();
  // A long session's records are a million small blocks, and crafting
  // reads the file into one large one next.
  base::ReleaseFreedMemory();
  TRY(adder.AddMaterial(name, path, kSessionEvidenceKind, {}));
  return base::Ok();
}

AttachedSessions AttachSessionEvidence(executor::SpecMaterialAdder& adder,
                                       const trace::state::Store& store,
                                       std::vector<SessionEvidence>& list, bool no_redact,
                                       const base::Logger& log) {
  AttachedSessions out;
  // One allocator for the whole attestation keeps every material name in it
  // unique.
  materials::NameAllocator names;
  for (SessionEvidence& ev : list) {
    session::Data& data = ev.evidence.data;
    const base::Context ctx = base::Context::Background();
    specs::SpecRedactor redactor = specs::NewSpecRedactor(store, ev.session_id, no_redact);
    specs::AttachedSpecs attached =
        specs::AttachSpecs(ctx, adder, redactor, names, ev.session_id, ev.specs, log);
    data.warnings.insert(data.warnings.end(), attached.notes.begin(), attached.notes.end());
    std::vector<trace::spec::Capture> images =
        specs::PastedImageCaptures(*ev.provider, ev.evidence, attached.sources);
    specs::AttachedSpecs pasted =
        specs::AttachSpecs(ctx, adder, redactor, names, ev.session_id, images, log);
    data.warnings.insert(data.warnings.end(), pasted.notes.begin(), pasted.notes.end());
    for (auto& [k, v] : pasted.sources) attached.sources[k] = v;
    specs::ReplaceSpecCopies(*ev.provider, ev.evidence, attached.sources, ev.session_id, log);
    specs::AttachedSkills skills =
        specs::AttachSkills(ctx, adder, redactor, names, ev.session_id, ev.skills, log);
    data.spec = attached.entries;
    data.spec.insert(data.spec.end(), pasted.entries.begin(), pasted.entries.end());
    data.spec.insert(data.spec.end(), skills.entries.begin(), skills.entries.end());
    data.warnings.insert(data.warnings.end(), skills.notes.begin(), skills.notes.end());

    // Two sessions whose IDs share their first six bytes would otherwise
    // share one material name, and the second would replace the first.
    std::string name = names.AllocateNamed(EvidenceName(ev.session_id));
    base::Status st;
    try {
      st = AddSessionEvidence(adder, name, ev.evidence);
    } catch (const std::bad_alloc&) {
      // A session too big for this machine's memory is left out, and the
      // push goes on with the others.
      st = base::Failf("building the evidence of {}: out of memory",
                       trace::state::RawSessionPath(store.RawSessionDir(), ev.session_id).string());
    }
    if (!st) {
      log.Warn("could not add the evidence of an AI session; it is left out of the attestation",
               {{"session", ev.session_id}, {"error", st.error()}});
      continue;
    }
    out.sessions.push_back(ev.session_id);
    out.spec_files[ev.session_id] = attached.names;
    log.Debug("evidence added",
              {{"session", ev.session_id}, {"name", name}, {"spec_entries", data.spec.size()}});
  }
  return out;
}

}  // namespace qb::tracecmd::push
