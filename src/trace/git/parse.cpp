#include "trace/git/parse.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/gotext.h"
#include "trace/git/run.h"

namespace qb::trace::git {

namespace {

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool FieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

void CountFile(session::CodeChanges& c, const std::string& status) {
  if (status == "created")
    ++c.files_created;
  else if (status == "deleted")
    ++c.files_deleted;
  else
    ++c.files_modified;
}

}  // namespace

std::optional<std::string> ResolveNumstatRename(std::string_view field) {
  constexpr std::string_view kArrow = " => ";
  // A side git quotes is written whole ("old" => "new", "old" => new,
  // old => "new"), never in the brace form.
  if (field.starts_with('"')) {
    size_t close = 1;
    while (close < field.size() && field[close] != '"') close += field[close] == '\\' ? 2 : 1;
    if (close >= field.size()) return std::nullopt;
    std::string_view rest = field.substr(close + 1);
    if (!rest.starts_with(kArrow)) return std::nullopt;
    return UnquotePath(rest.substr(kArrow.size()));
  }
  if (field.ends_with('"')) {
    if (size_t arrow = field.rfind(" => \""); arrow != std::string_view::npos)
      return UnquotePath(field.substr(arrow + kArrow.size()));
  }
  size_t arrow = field.find(kArrow);
  if (arrow == std::string_view::npos) return std::nullopt;
  size_t open = field.find('{');
  if (open != std::string_view::npos) {
    size_t close = field.find('}');
    if (close != std::string_view::npos && close > open) {
      std::string_view inner = field.substr(open + 1, close - open - 1);
      size_t a = inner.find(kArrow);
      if (a != std::string_view::npos) {
        return std::string(field.substr(0, open)) + std::string(inner.substr(a + kArrow.size())) +
               std::string(field.substr(close + 1));
      }
    }
  }
  return std::string(field.substr(arrow + kArrow.size()));
}

std::string MapGitStatus(std::string_view field) {
  if (field.empty()) return "modified";
  switch (field[0]) {
    case 'A':
      return "created";
    case 'C':
      return "copied";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    default:
      return "modified";
  }
}

session::CodeChanges ParseDiffStats(std::string_view numstat, std::string_view name_status) {
  session::CodeChanges c;
  std::map<std::string, std::pair<int64_t, int64_t>> counts;
  if (!numstat.empty()) {
    for (const auto& line : SplitLines(numstat)) {
      auto f = SplitN(line, '\t', 3);
      if (f.size() < 3) continue;
      // Binary files show "-": they count no lines.
      int64_t added = ParseInt64(f[0]).value_or(0);
      int64_t removed = ParseInt64(f[1]).value_or(0);
      c.lines_added += added;
      c.lines_removed += removed;
      // Names git quotes (non-ASCII, control characters, quotes) are
      // recorded as the names they are, as the built-in client and the
      // line attribution name them.
      std::string path = UnquotePath(f[2]);
      counts[path] = {added, removed};
      if (auto to = ResolveNumstatRename(f[2])) counts[*to] = {added, removed};
    }
  }
  if (!name_status.empty()) {
    for (const auto& line : SplitLines(name_status)) {
      auto f = SplitN(line, '\t', SIZE_MAX);
      if (f.size() < 2) continue;
      session::FileChange fc;
      fc.status = MapGitStatus(f[0]);
      fc.path = UnquotePath(f.back());
      if (auto it = counts.find(fc.path); it != counts.end()) {
        fc.lines_added = it->second.first;
        fc.lines_removed = it->second.second;
      }
      CountFile(c, fc.status);
      c.files.push_back(std::move(fc));
    }
  }
  return c;
}

void AddCommitStats(session::CodeChanges& total, std::map<std::string, FileAgg>& agg,
                    const session::CodeChanges& commit) {
  total.lines_added += commit.lines_added;
  total.lines_removed += commit.lines_removed;
  for (const auto& f : commit.files) {
    FileAgg& a = agg[f.path];
    a.lines_added += f.lines_added;
    a.lines_removed += f.lines_removed;
    if (f.status.empty()) continue;
    // A file the commits created stays created unless a later one deletes it.
    if (a.status == "created" && f.status != "deleted") continue;
    a.status = f.status;
  }
}

void FinalizeAggregatedFiles(session::CodeChanges& total,
                             const std::map<std::string, FileAgg>& agg) {
  for (const auto& [path, a] : agg) {
    session::FileChange fc;
    fc.path = path;
    fc.status = a.status;
    fc.lines_added = a.lines_added;
    fc.lines_removed = a.lines_removed;
    CountFile(total, fc.status);
    total.files.push_back(std::move(fc));
  }
}

std::string BranchLogFormat() { return "--format=%H\x1f%ct\x1f%P\x1f%B\x1e"; }

base::Result<std::vector<BranchCommit>> ParseBranchLog(std::string_view out, int32_t utc_offset) {
  std::vector<BranchCommit> list;
  for (std::string_view piece : SplitN(out, '\x1e', SIZE_MAX)) {
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    if (piece.empty()) continue;
    auto f = SplitN(piece, '\x1f', 4);
    if (f.size() < 4) return base::Failf("git log: unexpected record {}", base::Quote(piece));
    auto secs = ParseInt64(f[1]);
    if (!secs) {
      return base::Fail(base::Error::WithCause(
          fmt::format("git log {} committer date {}: invalid integer", f[0], base::Quote(f[1])),
          base::Error::New("invalid integer")));
    }
    BranchCommit bc;
    bc.sha = std::string(f[0]);
    bc.message = TrimSpace(f[3]);
    bc.committed_at = *secs;
    bc.utc_offset = utc_offset;
    bc.parents = static_cast<int64_t>(SplitFields(f[2]).size());
    list.push_back(std::move(bc));
  }
  return list;
}

int64_t HunkOldStart(std::string_view header) {
  // The second white-space separated field, found in place: a diff of a
  // large rewrite has a header per changed line.
  size_t i = 0;
  while (i < header.size() && FieldSpace(header[i])) ++i;
  while (i < header.size() && !FieldSpace(header[i])) ++i;
  while (i < header.size() && FieldSpace(header[i])) ++i;
  size_t start = i;
  while (i < header.size() && !FieldSpace(header[i])) ++i;
  if (i == start) return 0;
  std::string_view range = header.substr(start, i - start);
  if (range.starts_with('-')) range.remove_prefix(1);
  size_t comma = range.find(',');
  auto n = ParseInt64(range.substr(0, comma));
  if (!n) return 0;
  if (comma != std::string_view::npos && range.substr(comma + 1) == "0")
    return *n < std::numeric_limits<int64_t>::max() ? *n + 1 : 0;
  return *n;
}

std::string UnquotePath(std::string_view text) {
  if (!text.starts_with('"')) return std::string(text);
  auto r = base::Unquote(text);
  return r ? *r : std::string(text);
}

std::vector<FileLines> ParseUnifiedDiffZero(std::string_view out) {
  enum class State { kNone, kHeader, kHunks };
  std::vector<FileLines> result;
  State state = State::kNone;
  FileLines rec;
  Hunk* hunk = nullptr;  // the last of rec.hunks, once a header opened one
  bool binary = false;
  auto close_record = [&] {
    if (state == State::kNone) return;
    if (!binary) result.push_back(std::move(rec));
    rec = FileLines{};
    hunk = nullptr;
  };
  // The name after "--- " or "+++ " with its "a/" or "b/": git quotes a
  // name that holds a tab, a line feed, a double quote or a backslash, the
  // prefix inside the quotes, and ends an unquoted name with a space in it
  // with a tab. None when the side is no file ("/dev/null").
  auto side_path = [](std::string_view rest, char side) -> std::optional<std::string> {
    if (rest.ends_with('\t')) rest.remove_suffix(1);
    std::string name = rest.starts_with('"') ? UnquotePath(rest) : std::string(rest);
    if (name.size() < 2 || name[0] != side || name[1] != '/') return std::nullopt;
    return name.substr(2);
  };
  auto open_hunk = [&](std::string_view header) {
    hunk = &rec.hunks.emplace_back(Hunk{.old_start = HunkOldStart(header)});
  };
  size_t start = 0;
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line =
        out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    if (line.starts_with("diff --git ")) {
      close_record();
      state = State::kHeader;
      binary = false;
      continue;
    }
    if (state == State::kNone) continue;
    if (state == State::kHeader) {
      if (line.starts_with("--- ")) {
        if (auto p = side_path(line.substr(4), 'a')) rec.path = std::move(*p);
      } else if (line.starts_with("+++ ")) {
        if (auto p = side_path(line.substr(4), 'b')) rec.path = std::move(*p);
      } else if (line.starts_with("rename from ")) {
        rec.old_path = UnquotePath(line.substr(12));
      } else if (line.starts_with("rename to ")) {
        rec.path = UnquotePath(line.substr(10));
      } else if (line.starts_with("Binary files ")) {
        binary = true;
      } else if (line.starts_with("@@")) {
        open_hunk(line);
        state = State::kHunks;
      }
      continue;
    }
    if (line.starts_with("@@")) {
      open_hunk(line);
    } else if (line.starts_with('+')) {
      rec.added.emplace_back(line.substr(1));
      hunk->added.emplace_back(line.substr(1));
    } else if (line.starts_with('-')) {
      rec.removed.emplace_back(line.substr(1));
      hunk->removed.emplace_back(line.substr(1));
    }
  }
  close_record();
  return result;
}

bool IsFullHexSHA(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// The first white-space separated field of `line`, and whether at least
// `want` fields follow it, without splitting the whole line.
std::string_view FirstField(std::string_view line, size_t want, bool& enough) {
  size_t i = 0;
  while (i < line.size() && FieldSpace(line[i])) ++i;
  size_t start = i;
  while (i < line.size() && !FieldSpace(line[i])) ++i;
  std::string_view first = line.substr(start, i - start);
  size_t more = 0;
  while (more < want && i < line.size()) {
    while (i < line.size() && FieldSpace(line[i])) ++i;
    if (i == line.size()) break;
    ++more;
    while (i < line.size() && !FieldSpace(line[i])) ++i;
  }
  enough = !first.empty() && more == want;
  return first;
}

}  // namespace

std::vector<BlameLine> ParseBlamePorcelain(std::string_view out) {
  std::vector<BlameLine> lines;
  base::InternedText current;
  size_t start = 0;
  for (;;) {
    size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? out.npos : nl - start);
    if (line.starts_with('\t')) {
      lines.push_back({current, std::string(line.substr(1))});
    } else {
      // A header line ("<commit> <orig> <final> [<count>]") names the commit
      // of the lines after it; SHA-256 repositories name commits with 64
      // digits. Only the first field is looked at, and only once the line
      // has three: there are a dozen other lines per commit.
      bool enough;
      std::string_view first = FirstField(line, 2, enough);
      if (enough && IsFullHexSHA(first)) current = first;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

base::Result<std::map<std::string, std::string>> ParseStagedIndex(std::string_view out,
                                                                  StagedKinds kinds) {
  const bool links = kinds == StagedKinds::kFilesAndLinks;
  // The pre-command hook lists every staged file: the fields are read in
  // place, and entries, which come in the index's order (the map's), go in
  // at its end.
  std::map<std::string, std::string> snap;
  for (size_t start = 0;;) {
    size_t end = out.find('\0', start);
    std::string_view piece =
        out.substr(start, end == std::string_view::npos ? out.npos : end - start);
    size_t tab = piece.find('\t');
    if (tab != std::string_view::npos) {
      std::string_view meta = piece.substr(0, tab);
      std::string_view f[3];
      size_t n = 0;
      for (size_t i = 0; i < meta.size();) {
        while (i < meta.size() && FieldSpace(meta[i])) ++i;
        size_t from = i;
        while (i < meta.size() && !FieldSpace(meta[i])) ++i;
        if (i > from && n++ < 3) f[n - 1] = meta.substr(from, i - from);
      }
      if (n != 3) return base::Failf("invalid staged index entry {}", base::Quote(meta));
      if (f[2] == "0" && (f[0] == "100644" || f[0] == "100755" || (links && f[0] == "120000")))
        snap.insert_or_assign(snap.end(), std::string(piece.substr(tab + 1)), std::string(f[1]));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return snap;
}

base::Result<std::map<std::string, std::string>> ParseStagedBlobs(
    std::string_view out, const std::vector<std::pair<std::string, std::string>>& order) {
  std::map<std::string, std::string> blobs;
  for (const auto& [path, id] : order) {
    size_t nl = out.find('\n');
    if (nl == std::string_view::npos) return base::Failf("invalid staged blob header for {}", path);
    std::string_view header = out.substr(0, nl);
    std::string_view rest = out.substr(nl + 1);
    auto f = SplitFields(header);
    if (f.size() != 3 || f[0] != id || f[1] != "blob")
      return base::Failf("invalid staged blob header for {}: {}", path, base::Quote(header));
    auto size = ParseInt64(f[2]);
    if (!size || *size < 0 || static_cast<uint64_t>(*size) >= rest.size() ||
        rest[static_cast<size_t>(*size)] != '\n')
      return base::Failf("invalid staged blob size for {}: {}", path, base::Quote(f[2]));
    blobs[path] = std::string(rest.substr(0, static_cast<size_t>(*size)));
    out = rest.substr(static_cast<size_t>(*size) + 1);
  }
  return blobs;
}

base::Result<std::map<std::string, std::optional<std::string>>> ParseBaseBlobs(
    std::string_view out, std::string_view rev, const std::vector<std::string>& paths) {
  std::map<std::string, std::optional<std::string>> files;
  for (const auto& path : paths) {
    size_t nl = out.find('\n');
    if (nl == std::string_view::npos)
      return base::Failf("invalid base blob header for {} at {}", path, rev);
    std::string_view header = out.substr(0, nl);
    std::string_view rest = out.substr(nl + 1);
    if (header == fmt::format("{}:{} missing", rev, path)) {
      files[path] = std::nullopt;
      out = rest;
      continue;
    }
    auto f = SplitFields(header);
    if (f.size() != 3)
      return base::Failf("invalid base blob header for {} at {}: {}", path, rev,
                         base::Quote(header));
    auto size = ParseInt64(f[2]);
    if (!size || *size < 0 || static_cast<uint64_t>(*size) >= rest.size() ||
        rest[static_cast<size_t>(*size)] != '\n')
      return base::Failf("invalid base blob size for {} at {}: {}", path, rev, base::Quote(f[2]));
    if (f[1] == "blob") files[path] = std::string(rest.substr(0, static_cast<size_t>(*size)));
    out = rest.substr(static_cast<size_t>(*size) + 1);
  }
  return files;
}

base::Result<BatchHeader> ParseBatchHeader(std::string_view header, int64_t max_size) {
  auto f = SplitFields(header);
  if (f.size() != 3) return base::Failf("unexpected git cat-file header {}", base::Quote(header));
  auto size = ParseInt64(f[2]);
  if (!size) {
    return base::Fail(base::Error::WithCause(
        fmt::format("unexpected git cat-file header {}: invalid size", base::Quote(header)),
        base::Error::New("invalid size")));
  }
  // git never sends a negative size; one above our limit would make us
  // allocate whatever the stream claims.
  if (*size < 0 || *size > max_size)
    return base::Failf("unexpected git cat-file header {}", base::Quote(header));
  return BatchHeader{std::move(f[1]), *size};
}

base::Result<ReflogEntry> ParseReflogLine(std::string_view line) {
  size_t tab = line.find('\t');
  auto f = SplitFields(line.substr(0, tab));
  if (f.size() < 2) return base::Failf("parse HEAD reflog line {}", base::Quote(line));
  ReflogEntry e{f[0], f[1], ""};
  if (tab != std::string_view::npos) e.message = std::string(line.substr(tab + 1));
  return e;
}

base::Result<GitReflogLine> ParseGitReflogLine(std::string_view line) {
  auto f = SplitN(line, '\t', 3);
  if (f.size() != 3) return base::Failf("parse git reflog line {}", base::Quote(line));
  return GitReflogLine{std::string(line), std::string(f[0]), std::string(f[2])};
}

std::map<std::string, std::string> ParseRenamesZ(std::string_view out) {
  std::map<std::string, std::string> renames;
  if (out.ends_with('\0')) out.remove_suffix(1);
  if (out.empty()) return renames;
  auto parts = SplitN(out, '\0', SIZE_MAX);
  for (size_t i = 0; i + 2 < parts.size(); i += 3) {
    renames[std::string(parts[i + 1])] = std::string(parts[i + 2]);
  }
  return renames;
}

std::vector<std::string> SplitNul(std::string_view out) {
  std::vector<std::string> paths;
  for (std::string_view p : SplitN(out, '\0', SIZE_MAX))
    if (!p.empty()) paths.emplace_back(p);
  return paths;
}

std::optional<HeadRecord> ParseHeadRecord(std::string_view out) {
  size_t nul = out.find('\0');
  std::string_view text = TrimSpaceView(out.substr(0, nul));
  if (text.empty()) return std::nullopt;
  HeadRecord r;
  size_t nl = text.find('\n');
  r.sha = std::string(text.substr(0, nl));
  if (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    r.parents = SplitFields(text.substr(0, nl));
    if (nl != std::string_view::npos) r.message = TrimSpace(text.substr(nl + 1));
  }
  if (nul == std::string_view::npos) return r;
  // git puts a line feed between the record and its diff; then each status
  // and each path ends with a NUL, and a rename or copy names two paths.
  std::string_view diff = out.substr(nul + 1);
  if (diff.starts_with('\n')) diff.remove_prefix(1);
  std::vector<std::string_view> fields = SplitN(diff, '\0', SIZE_MAX);
  for (size_t i = 0; i < fields.size();) {
    std::string_view status = fields[i++];
    if (status.empty()) continue;
    size_t names = status[0] == 'R' || status[0] == 'C' ? 2 : 1;
    if (i + names > fields.size()) break;
    i += names;
    r.paths.emplace_back(fields[i - 1]);
  }
  return r;
}

std::optional<std::vector<CommitRecordText>> SplitCommitRecords(std::string_view out) {
  std::vector<CommitRecordText> records;
  size_t at = 0;
  while (at < out.size()) {
    if (out[at] != '\0') return std::nullopt;
    size_t nl = out.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view id = out.substr(at + 1, nl - at - 1);
    if (!IsFullHexSHA(id)) return std::nullopt;
    // Every line of a diff or a summary begins with a printable byte, so a
    // line that begins with NUL opens the next record.
    size_t next = out.find(std::string_view("\n\0", 2), nl);
    size_t end = next == std::string_view::npos ? out.size() : next + 1;
    records.emplace_back(id, out.substr(nl + 1, end - nl - 1));
    at = end;
  }
  return records;
}

std::optional<std::vector<std::map<std::string, std::string>>> ParseRenameRecordsZ(
    std::string_view out, std::string_view header, size_t count) {
  std::vector<std::map<std::string, std::string>> records;
  if (out.ends_with('\0')) out.remove_suffix(1);
  if (out.empty()) {
    if (count != 0) return std::nullopt;
    return records;
  }
  auto parts = SplitN(out, '\0', SIZE_MAX);
  // A status field ("R100") is never a commit id, so a field in its place
  // that reads as the header opens the next record.
  for (size_t i = 0; i < parts.size();) {
    if (parts[i] == header) {
      records.emplace_back();
      ++i;
      continue;
    }
    if (records.empty() || i + 2 >= parts.size()) return std::nullopt;
    records.back()[std::string(parts[i + 1])] = std::string(parts[i + 2]);
    i += 3;
  }
  if (records.size() != count) return std::nullopt;
  return records;
}

std::optional<std::vector<ObjectType>> ParseObjectTypes(std::string_view out,
                                                        const std::vector<std::string>& names) {
  std::vector<ObjectType> types;
  for (const auto& name : names) {
    size_t nl = out.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl + 1);
    // git echoes a name it cannot find, which may hold blanks.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
      std::string_view rest = line.substr(name.size() + 1);
      if (rest == "missing" || rest == "ambiguous") {
        types.emplace_back(name, std::string(rest));
        continue;
      }
    }
    std::vector<std::string> f = SplitFields(line);
    if (f.size() != 2 || !IsFullHexSHA(f[0])) return std::nullopt;
    types.emplace_back(std::move(f[0]), std::move(f[1]));
  }
  if (!out.empty()) return std::nullopt;
  return types;
}

std::optional<std::vector<std::string>> ParseCheckAttrZ(std::string_view out, std::string_view attr,
                                                        size_t count) {
  std::vector<std::string> values;
  if (out.ends_with('\0')) out.remove_suffix(1);
  if (out.empty()) {
    if (count != 0) return std::nullopt;
    return values;
  }
  auto parts = SplitN(out, '\0', SIZE_MAX);
  if (parts.size() != count * 3) return std::nullopt;
  for (size_t i = 0; i < parts.size(); i += 3) {
    if (parts[i + 1] != attr) return std::nullopt;
    values.emplace_back(parts[i + 2]);
  }
  return values;
}

}  // namespace qb::trace::git
