#include "trace/state/records.h"

#include <algorithm>
#include <set>

#include "trace/git/json_fields.h"
#include "trace/state/fsio.h"
#include "trace/state/layout.h"
#include "trace/state/store.h"
#include "trace/state/text.h"

namespace qb::trace::state {

namespace fs = std::filesystem;
using git::ReadMember;

std::vector<std::string> CommitRecord::AllSessionIDs() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : session_ids)
    if (seen.insert(id).second) out.push_back(id);
  for (const auto& [id, files] : joined)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

std::string EncodeSessionRecord(const SessionRecord& r) {
  base::Json j = base::Json::object();
  j["session_id"] = r.session_id;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("provider", r.provider);
  opt("agent_version", r.agent_version);
  opt("model", r.model);
  opt("cwd", r.cwd);
  opt("transcript_path", r.transcript_path);
  opt("codex_storage_root", r.codex_storage_root);
  opt("copilot_storage_root", r.copilot_storage_root);
  if (!r.checkouts.empty()) j["checkouts"] = r.checkouts;
  j["active"] = r.active;
  j["started_at"] = r.started_at;
  return git::DumpJSON(j, 2);
}

base::Result<SessionRecord> ParseSessionRecord(std::string_view text) {
  auto j = TRY(git::ParseJSONValue(text));
  TRY(git::RequireObject(j, "session record"));
  SessionRecord r;
  if (j.is_null()) return r;
  TRY(ReadMember(j, "session_id", r.session_id));
  TRY(ReadMember(j, "provider", r.provider));
  TRY(ReadMember(j, "agent_version", r.agent_version));
  TRY(ReadMember(j, "model", r.model));
  TRY(ReadMember(j, "cwd", r.cwd));
  TRY(ReadMember(j, "transcript_path", r.transcript_path));
  TRY(ReadMember(j, "codex_storage_root", r.codex_storage_root));
  TRY(ReadMember(j, "copilot_storage_root", r.copilot_storage_root));
  TRY(ReadMember(j, "checkouts", r.checkouts));
  TRY(ReadMember(j, "active", r.active));
  TRY(ReadMember(j, "started_at", r.started_at));
  return r;
}

std::string EncodeCommitRecord(const CommitRecord& r) {
  base::Json j = base::Json::object();
  j["sha"] = r.sha;
  j["message"] = r.message;
  if (!r.session_ids.empty()) j["session_ids"] = r.session_ids;
  j["timestamp"] = r.timestamp;
  if (r.tracked) j["tracked"] = true;
  if (!r.joined.empty()) {
    base::Json joined = base::Json::object();
    for (const auto& [id, files] : r.joined) {
      base::Json f = base::Json::object();
      for (const auto& [path, fps] : files) f[path] = fps;
      joined[id] = std::move(f);
    }
    j["joined"] = std::move(joined);
  }
  if (!r.pushed_to.empty()) j["pushed_to"] = r.pushed_to;
  return git::DumpJSON(j, 2);
}

base::Result<CommitRecord> ParseCommitRecord(std::string_view text) {
  auto j = TRY(git::ParseJSONValue(text));
  TRY(git::RequireObject(j, "commit record"));
  CommitRecord r;
  if (j.is_null()) return r;
  TRY(ReadMember(j, "sha", r.sha));
  TRY(ReadMember(j, "message", r.message));
  TRY(ReadMember(j, "session_ids", r.session_ids));
  TRY(ReadMember(j, "timestamp", r.timestamp));
  TRY(ReadMember(j, "tracked", r.tracked));
  if (auto it = j.find("joined"); it != j.end() && !it->is_null()) {
    TRY(git::RequireObject(*it, "joined"));
    for (const auto& [id, files] : it->items()) {
      TRY(git::RequireObject(files, "joined session"));
      auto& out = r.joined[id];
      if (files.is_null()) continue;
      for (const auto& [path, fps] : files.items()) TRY(git::ReadValue(fps, out[path]));
    }
  }
  TRY(ReadMember(j, "pushed_to", r.pushed_to));
  return r;
}

std::string EncodePendingLinks(const PendingLinksFile& p) {
  base::Json j = base::Json::object();
  j["links"] = p.links;
  j["saved_at"] = p.saved_at;
  return git::DumpJSON(j, -1);
}

base::Result<PendingLinksFile> ParsePendingLinks(std::string_view text) {
  auto j = TRY(git::ParseJSONValue(text));
  TRY(git::RequireObject(j, "pending links"));
  PendingLinksFile p;
  if (j.is_null()) return p;
  TRY(ReadMember(j, "links", p.links));
  TRY(ReadMember(j, "saved_at", p.saved_at));
  return p;
}

std::vector<std::string> ParseSessionIDsFromTrailer(std::string_view message) {
  std::set<std::string> ids;
  size_t pos = 0;
  while (pos <= message.size()) {
    size_t nl = message.find('\n', pos);
    std::string_view line =
        message.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with(kTrailerKey)) {
      std::string_view rest = line.substr(kTrailerKey.size());
      size_t p = 0;
      while (p <= rest.size()) {
        size_t comma = rest.find(',', p);
        std::string_view piece = TrimUnicodeSpace(
            rest.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p));
        if (IsPlainFileName(piece)) ids.emplace(piece);
        if (comma == std::string_view::npos) break;
        p = comma + 1;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {ids.begin(), ids.end()};
}

namespace {

// An ID that reads back from the trailer as itself.
bool FitsTrailer(std::string_view id) {
  if (!IsPlainFileName(id)) return false;
  for (size_t i = 0; i < id.size();) {
    size_t len;
    char32_t r = DecodeRune(id.substr(i), len);
    if (r == ',' || r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || IsUnicodeSpace(r))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string FormatSessionsTrailer(const std::vector<std::string>& ids, const base::Logger& log) {
  std::string out;
  for (const auto& id : ids) {
    // A line feed in an ID would start a trailer line of its own in the
    // commit message; a comma or blank would split it into other IDs.
    if (!FitsTrailer(id)) {
      log.Warn("session ID left out of the commit trailer", {{"session_id", base::Quote(id)}});
      continue;
    }
    out += out.empty() ? std::string(kTrailerKey) + " " : ", ";
    out += id;
  }
  return out;
}

// Store operations on the records.

base::Status Store::SaveSessionRecord(const SessionRecord& r) const {
  fs::path dir = TRY(EnsureDir("sessions"));
  return WriteAtomic(dir / (SanitizeID(r.session_id) + ".json"), EncodeSessionRecord(r));
}

base::Result<std::optional<SessionRecord>> Store::LoadSessionRecord(
    std::string_view session_id) const {
  auto text = ReadNoFollow(TraceDir() / "sessions" / (SanitizeID(session_id) + ".json"));
  if (!text) {
    if (IsNotExist(text.error())) return std::optional<SessionRecord>();
    return base::Fail(text.error());
  }
  return std::optional<SessionRecord>(TRY(ParseSessionRecord(*text)));
}

bool Store::SessionRecordExists(std::string_view session_id) const {
  return TypeOf(TraceDir() / "sessions" / (SanitizeID(session_id) + ".json")) == EntryType::kFile;
}

base::Result<std::map<std::string, SessionRecord>> Store::LoadAllSessionRecords() const {
  std::map<std::string, SessionRecord> out;
  fs::path dir = TraceDir() / "sessions";
  auto entries = TRY(layout::List(dir));
  for (const auto& e : entries) {
    if (e.type == EntryType::kDir || !e.name.ends_with(".json")) continue;
    auto text = ReadNoFollow(dir / e.name);
    if (!text) continue;
    auto rec = ParseSessionRecord(*text);
    if (!rec) continue;
    out[rec->session_id] = std::move(*rec);
  }
  return out;
}

base::Status Store::SaveCommitRecord(const CommitRecord& r) const {
  // The SHA names the file as it stands; one that is not a plain name
  // could only come from a broken caller and must not reach elsewhere.
  if (!IsPlainFileName(r.sha)) return base::Failf("invalid commit SHA {}", base::Quote(r.sha));
  fs::path dir = TRY(EnsureDir("commits"));
  fs::path file = dir / (r.sha + ".json");
  std::string text = EncodeCommitRecord(r);
  if (HoldsExactly(file, text)) return base::Ok();
  return WriteAtomic(file, text);
}

base::Result<std::vector<CommitRecord>> Store::LoadAllCommitRecords() const {
  std::vector<CommitRecord> out;
  fs::path dir = TraceDir() / "commits";
  auto entries = TRY(layout::List(dir));
  for (const auto& e : entries) {
    if (e.type == EntryType::kDir || !e.name.ends_with(".json")) continue;
    auto text = ReadNoFollow(dir / e.name);
    if (!text) continue;
    auto rec = ParseCommitRecord(*text);
    if (rec) out.push_back(std::move(*rec));
  }
  return out;
}

base::Status Store::SavePendingLinks(const std::vector<std::string>& links) const {
  if (links.empty()) return base::Ok();
  std::string text = EncodePendingLinks({links, NowTimestamp()});
  auto dir = EnsureDir("");
  if (!dir) return base::Fail(base::Wrap("create trace directory", dir.error()));
  return WriteAtomic(*dir / "pending-links.json", text);
}

std::vector<std::string> Store::PendingLinks() const {
  fs::path path = TraceDir() / "pending-links.json";
  auto text = ReadNoFollow(path);
  if (!text) return {};
  auto parsed = ParsePendingLinks(*text);
  if (parsed) {
    auto saved = base::ParseRFC3339(parsed->saved_at);
    // A time in the future (a clock set back) counts as fresh.
    if (saved && Now() - *saved <= std::chrono::seconds(600)) return parsed->links;
  }
  (void)RemoveIfExists(path);
  return {};
}

void Store::ClearPendingLinks() const { (void)RemoveIfExists(TraceDir() / "pending-links.json"); }

}  // namespace qb::trace::state
