// Transcript copies and the bookkeeping of skill copies.
#include <sys/stat.h>

#include "base/files.h"
#include "base/regular_file.h"
#include "base/small_sha256.h"
#include "trace/git/json_fields.h"
#include "trace/state/fsio.h"
#include "trace/state/layout.h"
#include "trace/state/store.h"

namespace qb::trace::state {

namespace fs = std::filesystem;

fs::path RawSessionPath(const fs::path& raw_dir, std::string_view session_id) {
  return raw_dir / (SanitizeID(session_id) + ".jsonl");
}

fs::path RawSubagentDir(const fs::path& raw_dir, std::string_view session_id) {
  return raw_dir / SanitizeID(session_id) / "subagents";
}

base::Result<fs::path> FindRawSessionFile(const fs::path& raw_dir, std::string_view session_id) {
  fs::path p = RawSessionPath(raw_dir, session_id);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return base::Fail(OSFailure("stat", p, errno));
  return p;
}

namespace {

// A whole-file copy through a temporary and a rename: a parser reading the
// copy while a later hook refreshes it sees one version or the other. Only
// a regular file is copied, opened non-blocking and checked on its
// descriptor (a FIFO planted as a transcript would hang the hook, a device
// never end), and streamed, so a transcript of any size costs one buffer.
base::Status CopyFile(const fs::path& from, const fs::path& to) {
  auto file = base::RegularFile::Open(from);
  if (!file) {
    switch (file.error().kind) {
      case base::FileFailure::kNotRegular:
        return base::Failf("copy {}: not a regular file", from.string());
      case base::FileFailure::kStat:
        return base::Fail(OSFailure("stat", from, file.error().err));
      default:
        return base::Fail(OSFailure("open", from, file.error().err));
    }
  }
  TRY(MakeDirs(to.parent_path(), "", 0755));
  return WriteAtomicFrom(to, file->fd(), from);
}

// Copies a folder tree. A transcript folder may hold links: a file link is
// copied only when its target lies inside the source folder, and a link to
// a folder is never entered, so a planted link cannot pull a private file
// (or a whole home folder) into the trace directory.
base::Status CopyDir(const fs::path& from, const fs::path& to, const fs::path& root) {
  auto entries = TRY(layout::List(from));
  if (TypeOf(from) != EntryType::kDir) return base::Fail(OSFailure("open", from, ENOENT));
  TRY(MakeDirs(to, "", 0755));
  for (const auto& e : entries) {
    fs::path src = from / e.name;
    switch (e.type) {
      case EntryType::kDir:
        TRY(CopyDir(src, to / e.name, root));
        break;
      case EntryType::kFile:
        TRY(CopyFile(src, to / e.name));
        break;
      case EntryType::kLink: {
        std::error_code ec;
        fs::path target = fs::canonical(src, ec);
        if (ec || !fs::is_regular_file(target, ec)) break;
        fs::path rel = target.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") break;
        TRY(CopyFile(target, to / e.name));
        break;
      }
      default:
        break;
    }
  }
  return base::Ok();
}

}  // namespace

base::Status Store::CopySessionJSONL(std::string_view session_id,
                                     const fs::path& source_dir) const {
  fs::path raw = TRY(EnsureDir("raw"));
  if (!IsPlainFileName(session_id))
    return base::Failf("session ID {} cannot name a transcript file", base::Quote(session_id));
  std::string id(session_id);
  if (auto s = CopyFile(source_dir / (id + ".jsonl"), RawSessionPath(raw, session_id)); !s)
    return base::Fail(base::Wrap("copy session JSONL", s.error()));
  fs::path sub = source_dir / id / "subagents";
  // A linked sub-agent folder is never entered: it counts as none.
  EntryType sub_type = TypeOf(sub);
  if (sub_type == EntryType::kMissing || sub_type == EntryType::kLink) return base::Ok();
  std::error_code ec;
  fs::path root = fs::canonical(sub, ec);
  if (ec) return base::Fail(base::Wrap("copy subagent files", OSFailure("open", sub, ec.value())));
  if (auto s = CopyDir(sub, RawSubagentDir(raw, session_id), root); !s)
    return base::Fail(base::Wrap("copy subagent files", s.error()));
  return base::Ok();
}

base::Status Store::CopyRawSessionFile(std::string_view session_id, const fs::path& source) const {
  fs::path raw = TRY(EnsureDir("raw"));
  return CopyFile(source, RawSessionPath(raw, session_id));
}

fs::path Store::SkillCopyDir(std::string_view session_id, const fs::path& skill_dir) const {
  const std::string normal = skill_dir.lexically_normal().string();
  std::string_view cleaned = normal;
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.remove_suffix(1);
  if (cleaned.empty()) cleaned = ".";
  std::string name = base::SmallSha256Hex(cleaned);
  name.resize(32);
  return TraceDir() / "skills" / SanitizeID(session_id) / name;
}

base::Result<std::map<std::string, int64_t>> Store::SkillScanOffsets(
    std::string_view session_id) const {
  fs::path path = TraceDir() / "skills" / SanitizeID(session_id) / "scan.json";
  auto text = ReadNoFollow(path);
  if (!text) {
    if (IsNotExist(text.error())) return std::map<std::string, int64_t>{};
    return base::Fail(base::Wrap("read skill scan offsets", text.error()));
  }
  auto parse = [&]() -> base::Result<std::map<std::string, int64_t>> {
    auto j = TRY(git::ParseJSONValue(*text));
    TRY(git::RequireObject(j, "skill scan offsets"));
    std::map<std::string, int64_t> out;
    if (j.is_null()) return out;
    for (const auto& [k, v] : j.items()) {
      nlohmann::json obj = {{"v", v}};
      TRY(git::ReadMember(obj, "v", out[k]));
    }
    return out;
  };
  auto out = parse();
  if (!out) return base::Fail(base::Wrap("parse skill scan offsets", out.error()));
  return out;
}

base::Status Store::SetSkillScanOffsets(std::string_view session_id,
                                        const std::map<std::string, int64_t>& offsets) const {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : offsets) j[k] = v;
  auto dir = EnsureDir(fs::path("skills") / SanitizeID(session_id), 0700);
  base::Status s = dir ? WriteAtomic(*dir / "scan.json", git::DumpJSON(j, -1))
                       : base::Status(base::Fail(dir.error()));
  if (!s) return base::Fail(base::Wrap("write skill scan offsets", s.error()));
  return base::Ok();
}

}  // namespace qb::trace::state
