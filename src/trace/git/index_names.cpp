#include "trace/git/index_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/scope.h"
#include "base/small_sha1.h"
#include "trace/git/repo_files.h"

namespace qb::trace::git {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeader = 12;
constexpr size_t kTrailer = 20;         // the SHA-1 of the file
constexpr size_t kFixed = 40 + 20 + 2;  // stat data, object name, flags
constexpr uint16_t kExtended = 0x4000;  // a second flags word follows
constexpr uint16_t kAssumeValid = 0x8000;
constexpr uint16_t kSkipWorktree = 0x4000;  // of the second word
constexpr uint16_t kIntentToAdd = 0x2000;   // of the second word
constexpr uint16_t kNameMask = 0x0fff;      // the name's length, or 0xfff
constexpr uint32_t kModeType = 0170000;     // S_IFMT as git stores it
constexpr uint32_t kModeDir = 0040000;      // a sparse index's folder entry
constexpr uint32_t kModeRegular = 0100644;
constexpr uint32_t kModeExecutable = 0100755;
constexpr uint32_t kModeLink = 0120000;

uint32_t Be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

uint16_t Be16(std::string_view b, size_t at) {
  return uint16_t(uint32_t(static_cast<unsigned char>(b[at])) << 8 |
                  static_cast<unsigned char>(b[at + 1]));
}

// git's offset varint of version 4's name compression.
bool Varint(std::string_view b, size_t end, size_t& pos, size_t& out) {
  if (pos >= end) return false;
  auto c = static_cast<unsigned char>(b[pos++]);
  uint64_t v = c & 127;
  while (c & 128) {
    if (pos >= end || v > (uint64_t(1) << 48)) return false;
    c = static_cast<unsigned char>(b[pos++]);
    v = ((v + 1) << 7) | (c & 127);
  }
  out = size_t(v);
  return true;
}

bool Exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool NamesObjectFormat(const fs::path& config) {
  auto text = base::ReadFile(config);
  if (!text) return Exists(config);  // unreadable: let the library decide
  std::string lower(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower.find("objectformat") != std::string::npos;
}

// One entry as the file holds it; `name` lives in the walker's buffer and
// `oid` points at the entry's 20 bytes.
struct RawIndexEntry {
  std::string_view name;
  uint32_t mode = 0;
  const char* oid = nullptr;
  int stage = 0;
  IndexStat stat;
};

// Calls `take` for every entry in file order; false when the bytes are not
// of the plain forms (or `take` refuses an entry).
template <class F>
bool ForEachIndexEntry(std::string_view b, F&& take) {
  if (b.size() < kHeader + kTrailer || b.substr(0, 4) != "DIRC") return false;
  uint32_t version = Be32(b, 4);
  if (version < 2 || version > 4) return false;
  uint32_t count = Be32(b, 8);
  const size_t end = b.size() - kTrailer;
  // Each entry takes at least kFixed bytes and a name byte: a count past
  // what the file can hold is refused before anything is reserved.
  if (count > (end - kHeader) / (kFixed + 1)) return false;
  if (!take.Reserve(count)) return false;
  size_t pos = kHeader;
  std::string previous, name;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = pos;
    if (end - pos < kFixed) return false;
    RawIndexEntry e;
    e.mode = Be32(b, pos + 24);
    e.oid = b.data() + pos + 40;
    uint16_t flags = Be16(b, pos + 60);
    e.stage = (flags >> 12) & 3;
    e.stat = {.change_sec = Be32(b, pos),
              .change_nsec = Be32(b, pos + 4),
              .mod_sec = Be32(b, pos + 8),
              .mod_nsec = Be32(b, pos + 12),
              .inode = Be32(b, pos + 20),
              .size = Be32(b, pos + 36),
              .unwatched = (flags & kAssumeValid) != 0};
    pos += kFixed;
    if (flags & kExtended) {
      if (version < 3 || end - pos < 2) return false;
      uint16_t more = Be16(b, pos);
      e.stat.unwatched = e.stat.unwatched || (more & kSkipWorktree) != 0;
      e.stat.intent = (more & kIntentToAdd) != 0;
      pos += 2;
    }
    if ((e.mode & kModeType) == kModeDir) return false;
    size_t strip = 0;
    if (version == 4 && (!Varint(b, end, pos, strip) || strip > previous.size())) return false;
    size_t nul = b.find('\0', pos);
    if (nul == std::string_view::npos || nul >= end) return false;
    std::string_view tail = b.substr(pos, nul - pos);
    if (version == 4) {
      name.assign(previous, 0, previous.size() - strip);
      name.append(tail);
      pos = nul + 1;
      e.name = name;
    } else {
      e.name = tail;
      // The entry is padded with one to eight NULs to a multiple of eight.
      pos = start + ((nul - start + 8) & ~size_t(7));
      if (pos > end) return false;
    }
    size_t length = flags & kNameMask;
    if (e.name.empty() || (length < kNameMask && e.name.size() != length)) return false;
    if (version == 4) previous = name;
    if (!take(e)) return false;
  }
  // Extensions: an upper-case first letter marks one a reader may skip;
  // any other (a split index's link, a sparse index's mark) is needed to
  // read the entries right.
  while (pos < end) {
    if (end - pos < 8) return false;
    char first = b[pos];
    if (first < 'A' || first > 'Z') return false;
    uint32_t size = Be32(b, pos + 4);
    if (size > end - pos - 8) return false;
    pos += 8 + size;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> ParseIndexNames(std::string_view b) {
  struct Names {
    std::vector<std::string> out;
    bool Reserve(size_t n) {
      out.reserve(n);
      return true;
    }
    bool operator()(const RawIndexEntry& e) {
      out.emplace_back(e.name);
      return true;
    }
  } names;
  if (!ForEachIndexEntry(b, names)) return std::nullopt;
  return std::move(names.out);
}

namespace {

// Calls `add(name, id, stat)` for each stage-0 entry of the kinds asked for, the
// id in lower-case hex; false for a form left to git.
template <class Add>
bool ForEachStagedFile(std::string_view b, StagedKinds kinds, Add&& add) {
  struct Staged {
    Add& add;
    bool links;
    std::string last;
    int last_stage = -1;
    bool Reserve(size_t) { return true; }
    bool operator()(const RawIndexEntry& e) {
      // git keeps entries sorted by name, then stage, and a merged path
      // (stage 0) alone: a file out of that order is left to git to judge.
      if (last_stage >= 0) {
        int c = std::string_view(last).compare(e.name);
        if (c > 0 || (c == 0 && (last_stage == 0 || e.stage <= last_stage))) return false;
      }
      last.assign(e.name);
      last_stage = e.stage;
      bool kept =
          e.mode == kModeRegular || e.mode == kModeExecutable || (links && e.mode == kModeLink);
      if (e.stage != 0 || !kept) return true;
      static constexpr char kHex[] = "0123456789abcdef";
      char id[40];
      for (size_t i = 0; i < 20; ++i) {
        auto c = static_cast<unsigned char>(e.oid[i]);
        id[2 * i] = kHex[c >> 4];
        id[2 * i + 1] = kHex[c & 15];
      }
      add(std::string_view(e.name), std::string_view(id, sizeof id), e.stat);
      return true;
    }
  } staged{add, kinds == StagedKinds::kFilesAndLinks};
  return ForEachIndexEntry(b, staged);
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseStagedIndexFile(std::string_view b,
                                                                       StagedKinds kinds) {
  std::map<std::string, std::string> out;
  auto add = [&](std::string_view name, std::string_view id, const IndexStat&) {
    out.emplace_hint(out.end(), name, id);
  };
  if (!ForEachStagedFile(b, kinds, add)) return std::nullopt;
  return out;
}

std::optional<StagedListing> ParseStagedIndexListing(std::string_view b, StagedKinds kinds) {
  StagedListing out;
  // Stage-0 names come strictly ascending (checked above), so the list is
  // in the map's order.
  auto add = [&](std::string_view name, std::string_view id, const IndexStat& stat) {
    out.files.emplace_back(out.arena.Copy(name), out.arena.Copy(id));
    out.stats.push_back(stat);
  };
  if (!ForEachStagedFile(b, kinds, add)) return std::nullopt;
  return out;
}

StagedListing StagedListingOf(const std::map<std::string, std::string>& entries) {
  StagedListing out;
  out.files.reserve(entries.size());
  for (const auto& [path, id] : entries)
    out.files.emplace_back(out.arena.Copy(path), out.arena.Copy(id));
  return out;
}

namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Whether the file's stat data are those the index keeps (git's own
// comparison, to the nanosecond: a superset of what it reports).
bool SameStat(const IndexStat& s, const CachedHashView& f) {
  auto sec = [](int64_t ns) { return uint32_t(uint64_t(ns / kNanos)); };
  auto nsec = [](int64_t ns) { return uint32_t(ns % kNanos); };
  return s.size == uint32_t(uint64_t(f.size)) && s.inode == uint32_t(f.inode) &&
         s.mod_sec == sec(f.mod_time) && s.mod_nsec == nsec(f.mod_time) &&
         s.change_sec == sec(f.change_time) && s.change_nsec == nsec(f.change_time);
}

int64_t StatNanos(const struct timespec& t) { return int64_t(t.tv_sec) * kNanos + t.tv_nsec; }

// Whether the file's bytes hash to the blob `id` (lower-case hex). A file
// that cannot be read, or that changes size while it is read, does not.
// `*listed` tells whether the file read had the listing's stat data `f`.
bool HoldsBlob(const std::string& path, std::string_view id, const CachedHashView& f,
               bool* listed) {
  *listed = false;
  if (id.size() != 40) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  base::ScopeExit close([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *listed = int64_t(st.st_size) == f.size && uint64_t(st.st_ino) == f.inode &&
            StatNanos(st.st_mtim) == f.mod_time && StatNanos(st.st_ctim) == f.change_time;
  base::SmallSha1 h;
  h.Update("blob " + std::to_string(st.st_size));
  h.Update(std::string_view("\0", 1));
  char buf[16 * 1024];
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    h.Update(std::string_view(buf, size_t(n)));
    total += n;
  }
  if (total != st.st_size) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = h.Digest();
  for (size_t i = 0; i < digest.size(); ++i)
    if (id[2 * i] != kHex[digest[i] >> 4] || id[2 * i + 1] != kHex[digest[i] & 15]) return false;
  return true;
}

}  // namespace

const std::pair<std::string_view, std::string_view>* FindBlobID(const BlobIDList& ids,
                                                                std::string_view hash) {
  auto it = std::lower_bound(ids.begin(), ids.end(), hash,
                             [](const auto& entry, std::string_view h) { return entry.first < h; });
  return it != ids.end() && it->first == hash ? &*it : nullptr;
}

std::vector<std::string> ChangedSinceStaged(const std::string& root, const StagedListing& staged,
                                            const std::vector<CachedHashView>& files) {
  return ChangedSinceStaged(root, staged, files, {}, nullptr);
}

std::vector<std::string> ChangedSinceStaged(const std::string& root, const StagedListing& staged,
                                            const std::vector<CachedHashView>& files,
                                            const BlobIDList& blob_ids, BlobIDList* used) {
  std::vector<std::string> out;
  size_t i = 0;
  for (const CachedHashView& f : files) {
    while (i < staged.files.size() && staged.files[i].first < f.path) ++i;
    if (i == staged.files.size()) break;
    if (staged.files[i].first != f.path) continue;
    const IndexStat& s = staged.stats[i];
    if (s.unwatched) continue;
    bool changed = s.intent || !SameStat(s, f);
    // git writes the index after staging: a file changed again within that
    // second keeps matching stat data, so its content decides.
    if (!changed && staged.written_sec != 0 && int64_t(s.mod_sec) >= staged.written_sec) {
      const std::string_view blob = staged.files[i].second;
      if (auto known = f.link || f.hash.empty() ? nullptr : FindBlobID(blob_ids, f.hash)) {
        changed = known->second != blob;
        if (used) used->push_back(*known);
      } else {
        bool listed = false;
        changed = !HoldsBlob(root + '/' + std::string(f.path), blob, f, &listed);
        // Known by its hash only where the listing's hash is of the bytes
        // read: the same file, settled before the walk.
        if (!changed && listed && f.cached && used && !f.hash.empty())
          used->emplace_back(f.hash, blob);
      }
    }
    if (changed) out.emplace_back(f.path);
  }
  return out;
}

std::optional<std::vector<std::string>> ReadIndexNames(const std::string& root) {
  auto git_dir = PlainGitDir(root);
  if (!git_dir || !Exists(*git_dir / "HEAD")) return std::nullopt;
  // Another object format changes every entry's layout.
  if (NamesObjectFormat(*git_dir / "config")) return std::nullopt;
  if (Exists(*git_dir / "commondir")) {
    auto common = base::ReadFile(*git_dir / "commondir");
    if (!common) return std::nullopt;
    std::string rel(*common);
    while (!rel.empty() && std::isspace(static_cast<unsigned char>(rel.back()))) rel.pop_back();
    fs::path dir = fs::path(rel).is_absolute() ? fs::path(rel) : *git_dir / rel;
    if (rel.empty() || NamesObjectFormat(dir / "config")) return std::nullopt;
  }
  fs::path index = *git_dir / "index";
  auto bytes = base::ReadFile(index);
  if (!bytes) {
    struct stat st;
    if (::stat(index.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  return ParseIndexNames(*bytes);
}

}  // namespace qb::trace::git
