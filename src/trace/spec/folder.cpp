#include "trace/spec/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/files.h"
#include "base/gotext.h"
#include "base/regular_file.h"
#include "trace/pointer/digest.h"
#include "trace/skill/paths.h"
#include "trace/state/fsio.h"
#include "trace/state/store.h"

namespace qb::trace::spec {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompanionSuffix = ".meta.yaml";

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Candidate {
  std::string name;
  base::TimePoint mod_time;
  std::optional<std::string> bytes;  // read while listing, else read in its turn
  int dir_fd = -1;                   // the folder that holds it
};

base::TimePoint ModTime(const struct stat& st) {
  return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string NotRecorded(std::string_view name, std::string_view why) {
  return "spec file " + base::Quote(name) + " was not recorded: " + std::string(why);
}

std::string ReadFailure(int err) {
  return err == EACCES || err == EPERM ? "permission denied" : "it could not be read";
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Whether a URL parser would find a scheme: letters, then letters, digits,
// "+", "-" or "." up to a ":". Text that is no URL at all has one when a
// ":" comes before any "/".
bool HasScheme(std::string_view s) {
  bool parses = !HasControl(s) && !s.starts_with(":") && skill::ValidPercentEscapes(s);
  if (!parses) {
    size_t colon = s.find(':');
    return colon != std::string_view::npos &&
           s.substr(0, colon).find('/') == std::string_view::npos;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

std::optional<std::string> FileURLPath(std::string_view uri) {
  auto u = skill::ParseFileURL(uri);
  if (!u || (!u->host.empty() && u->host != "localhost")) return std::nullopt;
  if (u->path.empty() || u->path[0] != '/') return std::nullopt;
  return skill::CleanPath(u->path);
}

std::string Home() {
  const char* h = ::getenv("HOME");
  return h ? h : "";
}

// The file a `uri` names on this machine, if any.
std::optional<std::string> LocalPath(const fs::path& root, std::string_view home,
                                     std::string_view uri) {
  uri = TrimSpace(uri);
  if (uri.empty()) return std::nullopt;
  if (uri.starts_with("~/")) {
    if (home.empty()) return std::nullopt;
    return skill::CleanPath(std::string(home) + "/" + std::string(uri.substr(2)));
  }
  if (uri.starts_with("~")) return std::nullopt;
  if (uri.starts_with("file://")) return FileURLPath(uri);
  if (uri.starts_with("/")) return skill::CleanPath(uri);
  if (!HasScheme(uri)) return skill::CleanPath(root.string() + "/" + std::string(uri));
  return std::nullopt;
}

std::optional<std::string> Resolve(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// Below `root`, with no element beginning with "." (so neither ".git" nor
// ".env" nor ".ssh").
bool InsideWorkTree(const std::string& path, const std::string& root) {
  if (!skill::Within(path, root)) return false;
  std::string p = skill::CleanPath(path), r = skill::CleanPath(root);
  if (p.size() <= r.size()) return false;  // the root itself is no file
  std::string_view rel = std::string_view(p).substr(r == "/" ? 1 : r.size() + 1);
  size_t i = 0;
  while (i < rel.size()) {
    if (rel[i] == '.') return false;
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return true;
}

// The root with its links resolved, worked out once for all the spec files
// of a read (each resolution is a call per path element), and the root
// opened once for the sources below it.
class RealRoot {
 public:
  explicit RealRoot(const fs::path& root) : root_(root) {}
  RealRoot(const RealRoot&) = delete;
  RealRoot& operator=(const RealRoot&) = delete;
  ~RealRoot() {
    if (fd_ >= 0) ::close(fd_);
  }
  const fs::path& root() const { return root_; }
  const std::optional<std::string>& Get() {
    if (!done_) {
      real_ = Resolve(root_.string());
      done_ = true;
    }
    return real_;
  }
  // The root as an open folder, or -1.
  int Fd() {
    if (!fd_done_) {
      fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      fd_done_ = true;
    }
    return fd_;
  }

 private:
  const fs::path& root_;
  bool done_ = false;
  std::optional<std::string> real_;
  bool fd_done_ = false;
  int fd_ = -1;
};

struct AllowedFile {
  std::string path;
  std::optional<base::RegularFile> opened;  // the file at `path`, when opened on the way
};

// The uri comes from an assistant that may have been steered by what it read,
// and the source is uploaded at push time, outside the assistant's own
// permission checks: only a file of the work tree counts as a local source,
// judged before and after its links are resolved.
std::optional<AllowedFile> AllowedSource(RealRoot& roots, const std::string& local) {
  if (!InsideWorkTree(local, roots.root().string())) return std::nullopt;
  const std::optional<std::string>& real_root = roots.Get();
  if (!real_root) return std::nullopt;
  // A path below an absolute, clean root holding no link at all resolves to
  // itself below the resolved root: the kernel opens it refusing every link
  // on the way, in one call where resolving it asks for each element.
  // Anything else (a link, a missing file, a FIFO, an older kernel) is
  // resolved as it stands.
  const std::string& root = roots.root().native();
  std::string clean = skill::CleanPath(local);
  if (root.starts_with('/') && root == skill::CleanPath(root) && clean.starts_with(root) &&
      clean.size() > root.size() + 1 && (root == "/" || clean[root.size()] == '/')) {
    std::string rel = clean.substr(root == "/" ? 1 : root.size() + 1);
    if (int fd = roots.Fd(); fd >= 0) {
      if (auto f = base::RegularFile::OpenAt(fd, rel.c_str(), {.no_links = true})) {
        std::string real = *real_root == "/" ? "/" + rel : *real_root + "/" + rel;
        return AllowedFile{std::move(real), std::move(*f)};
      }
    }
  }
  auto real = Resolve(local);
  if (!real) return AllowedFile{local, {}};  // missing: a source that cannot be read, nothing more
  if (!InsideWorkTree(*real, *real_root)) return std::nullopt;
  return AllowedFile{std::move(*real), {}};
}

struct Source {
  std::string bytes;
  base::TimePoint mod_time;
};

std::optional<Source> ReadLocalSource(AllowedFile& source) {
  // Non-blocking, so that a FIFO put in a source's place cannot stall a push.
  auto f = source.opened
               ? std::expected<base::RegularFile, base::FileFailure>(std::move(*source.opened))
               : base::RegularFile::Open(source.path);
  const std::string& path = source.path;
  if (!f || f->stat().st_size > kMaxSource) return std::nullopt;
  auto bytes = f->ReadAll(kMaxSource);
  if (!bytes || !IsText(path, *bytes)) return std::nullopt;
  return Source{std::move(*bytes), ModTime(f->stat())};
}

struct TextResult {
  std::optional<Capture> capture;
  std::optional<std::string> note;
};

TextResult ReadText(RealRoot& roots, const std::string& name, std::string bytes,
                    base::TimePoint mod_time, const base::Logger& log) {
  SplitText parts = Split(bytes);
  Frontmatter fm = ParseHeader(parts.frontmatter);
  auto local = LocalPath(roots.root(), Home(), fm.uri);
  std::optional<AllowedFile> allowed =
      local ? AllowedSource(roots, *local) : std::optional<AllowedFile>();
  if (local && !allowed)
    log.Debug("spec source is not a file of the work tree", {{"file", name}, {"uri", fm.uri}});
  TextResult out;
  if (allowed) {
    log.Debug("reading spec source", {{"file", name}, {"source", allowed->path}});
    if (auto src = ReadLocalSource(*allowed)) {
      std::string content(std::string_view(bytes).substr(0, parts.body_offset));
      if (!content.empty() && content.back() != '\n') content += '\n';
      content += src->bytes;
      // The header ends where it did in the spec file, so the one parsed
      // there is the header of the content too.
      if (auto cap = Parse(Split(content).body, fm, src->mod_time)) {
        cap->source_digest = pointer::Digest(src->bytes);
        cap->raw = std::move(content);
        cap->file_name = name;
        out.capture = std::move(cap);
        return out;
      }
    }
  }
  if (auto cap = Parse(parts.body, fm, mod_time)) {
    cap->raw = std::move(bytes);  // the last use of `bytes` and the views into it
    cap->file_name = name;
    out.capture = std::move(cap);
    return out;
  }
  std::string_view body = TrimSpace(parts.body);
  if (allowed && (body.empty() || body == kPlaceholder)) {
    out.note = NotRecorded(name, "its source file could not be read");
  } else if (!allowed && body == kPlaceholder) {
    out.note =
        NotRecorded(name, "it holds only the placeholder, and its source is not a local file");
  }
  return out;
}

// Reads a regular file of the folder `dir_fd` without following a link and
// without blocking on a FIFO; `err` gets the errno of a failure (EINVAL: not
// a regular file).
std::optional<std::string> ReadRegular(int dir_fd, const std::string& name, int* err) {
  auto f = base::RegularFile::OpenAt(dir_fd, name.c_str(), {.no_follow = true});
  std::expected<std::string, base::FileFailure> bytes =
      f ? f->ReadAll() : std::unexpected(f.error());
  if (bytes) return std::move(*bytes);
  bool errno_kind = bytes.error().kind == base::FileFailure::kOpen ||
                    bytes.error().kind == base::FileFailure::kRead;
  *err = errno_kind ? bytes.error().err : EINVAL;
  return std::nullopt;
}

}  // namespace

fs::path SpecsDir(const fs::path& root) { return root / ".quillbeam" / "specs"; }

fs::path SessionDir(const fs::path& root, std::string_view session_id) {
  return SpecsDir(root) / state::SanitizeID(session_id);
}

base::Status EnsureDir(const fs::path& root) {
  fs::path dir = SpecsDir(root);
  if (auto made = state::MakeDirs(root, fs::path(".quillbeam") / "specs", 0755); !made)
    return base::Fail(base::Wrap("create spec directory", made.error()));
  fs::path ignore = dir / ".gitignore";
  struct stat st;
  if (::lstat(ignore.c_str(), &st) == 0) return base::Ok();
  if (errno != ENOENT)
    return base::Fail(base::Wrap("stat spec gitignore", state::OSFailure("lstat", ignore, errno)));
  int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return base::Ok();  // another hook made it just now
    return base::Fail(
        base::Wrap("write spec gitignore", state::OSFailure("create", ignore, errno)));
  }
  ssize_t n = ::write(fd, "*\n", 2);
  int e = errno;
  ::close(fd);
  if (n != 2)
    return base::Fail(
        base::Wrap("write spec gitignore", state::OSFailure("write", ignore, n < 0 ? e : EIO)));
  return base::Ok();
}

bool Exists(const fs::path& root, std::string_view session_id) {
  fs::path dir = SessionDir(root, session_id);
  std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
  if (!d) return false;
  while (struct dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      return true;
  }
  return false;
}

namespace {

struct Entry {
  std::string name;
  unsigned char type;
};

// The folder's entries but dot files, by name; a missing folder has none.
base::Result<std::vector<Entry>> ListFolder(const fs::path& dir,
                                            std::unique_ptr<DIR, DirClose>& d) {
  std::vector<Entry> entries;
  d.reset(::opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return entries;
    return base::Fail(base::Wrap("read spec directory", state::OSFailure("opendir", dir, errno)));
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0)
        return base::Fail(
            base::Wrap("read spec directory", state::OSFailure("readdir", dir, errno)));
      break;
    }
    if (e->d_name[0] == '.') continue;
    entries.push_back({e->d_name, e->d_type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

base::Result<ReadResult> ReadAll(const fs::path& root, std::string_view session_id,
                                 const std::vector<std::string>& recorded, const base::Logger& log,
                                 const fs::path& kept) {
  ReadResult out;
  // The kept folder first: a file of the spec folder replaces its namesake.
  std::unique_ptr<DIR, DirClose> kept_d, d;
  std::vector<Entry> kept_entries;
  if (!kept.empty()) kept_entries = TRY(ListFolder(kept, kept_d));
  std::vector<Entry> entries = TRY(ListFolder(SessionDir(root, session_id), d));
  if (!d && !kept_d) return out;
  std::map<std::string, std::pair<int, std::string>> companions;  // folder, file
  std::vector<Candidate> candidates;
  std::map<std::string, size_t> listed;  // name → its candidate
  auto take = [&](Candidate c) {
    if (auto it = listed.find(c.name); it != listed.end()) {
      candidates[it->second] = std::move(c);
      return;
    }
    listed.emplace(c.name, candidates.size());
    candidates.push_back(std::move(c));
  };
  struct Folder {
    std::vector<Entry>* entries;
    DIR* dir;
  };
  for (const Folder& folder : {Folder{&kept_entries, kept_d.get()}, Folder{&entries, d.get()}}) {
    if (!folder.dir) continue;
    const int dir_fd = ::dirfd(folder.dir);
    for (const Entry& entry : *folder.entries) {
      const std::string& name = entry.name;
      bool companion = name.ends_with(kCompanionSuffix) && name.size() > kCompanionSuffix.size();
      // A file the listing calls regular is opened (refusing a link) and
      // read at once, its times taken from the open file, in place of a
      // stat by name now and an open by path later. Any failure, and every
      // other entry, takes the stat as before, so a folder that cannot be
      // searched or a file gone meanwhile gives the notes it gave.
      if (entry.type == DT_REG && !companion) {
        if (auto f = base::RegularFile::OpenAt(dir_fd, name.c_str(), {.no_follow = true})) {
          if (auto bytes = f->ReadAll()) {
            take({name, ModTime(f->stat()), std::move(*bytes), dir_fd});
            continue;
          }
        }
      }
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.notes.push_back(NotRecorded(name, ReadFailure(errno)));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // folders, links, FIFOs and the like
      if (companion) {
        companions[name.substr(0, name.size() - kCompanionSuffix.size())] = {dir_fd, name};
        continue;
      }
      take({name, ModTime(st), std::nullopt, dir_fd});
    }
  }

  std::map<std::string_view, size_t> rank;
  for (size_t i = 0; i < recorded.size(); ++i) rank.emplace(recorded[i], i);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     auto ra = rank.find(a.name), rb = rank.find(b.name);
                     bool a_rec = ra != rank.end(), b_rec = rb != rank.end();
                     if (a_rec != b_rec) return a_rec;
                     if (a_rec) return ra->second < rb->second;
                     if (a.mod_time != b.mod_time) return a.mod_time < b.mod_time;
                     return a.name < b.name;
                   });

  RealRoot roots(root);
  out.captures.reserve(std::min(candidates.size(), kMaxCaptures + 1));
  for (Candidate& c : candidates) {
    int err = 0;
    std::optional<std::string> bytes =
        c.bytes ? std::move(c.bytes) : ReadRegular(c.dir_fd, c.name, &err);
    if (!bytes) {
      out.notes.push_back(NotRecorded(c.name, ReadFailure(err)));
      continue;
    }
    if (IsText(c.name, *bytes)) {
      TextResult r = ReadText(roots, c.name, std::move(*bytes), c.mod_time, log);
      if (r.note) out.notes.push_back(std::move(*r.note));
      if (r.capture) out.captures.push_back(std::move(*r.capture));
      continue;
    }
    Capture v;
    v.file_name = c.name;
    v.kind = IsImage(c.name, *bytes) ? "image" : "document";
    v.captured_at = FormatCapturedAt(c.mod_time);
    v.raw = std::move(*bytes);
    v.verbatim = true;
    if (auto it = companions.find(c.name); it != companions.end()) {
      int ignored = 0;
      if (auto meta = ReadRegular(it->second.first, it->second.second, &ignored))
        v.meta_raw = std::move(*meta);
    }
    out.captures.push_back(std::move(v));
  }
  if (out.captures.size() > kMaxCaptures) {
    size_t dropped = out.captures.size() - kMaxCaptures;
    out.captures.resize(kMaxCaptures);
    out.notes.push_back(
        fmt::format("{} spec entries beyond the first {} were dropped", dropped, kMaxCaptures));
  }
  return out;
}

base::Status Remove(const fs::path& root, std::string_view session_id) {
  // remove_all removes a link it is given, but goes through a linked
  // ".quillbeam" or "specs" on the way to the session's folder.
  if (auto inside = state::CheckFoldersInWorkTree(root, SessionDir(root, session_id)); !inside)
    return base::Fail(base::Wrap("remove spec directory", inside.error()));
  std::error_code ec;
  fs::remove_all(SessionDir(root, session_id), ec);
  if (ec) return base::Failf("remove spec directory: {}", ec.message());
  return base::Ok();
}

base::Status Keep(const fs::path& root, std::string_view session_id, const state::Store& store) {
  fs::path dir = SessionDir(root, session_id);
  if (auto inside = state::CheckFoldersInWorkTree(root, dir); !inside)
    return base::Fail(base::Wrap("keep spec directory", inside.error()));
  std::unique_ptr<DIR, DirClose> d;
  std::vector<Entry> entries = TRY(ListFolder(dir, d));
  if (!d) return base::Ok();
  const int dir_fd = ::dirfd(d.get());
  std::optional<fs::path> kept;
  for (const Entry& e : entries) {
    struct stat st;
    if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (!kept) {
      auto made = store.EnsureDir(fs::path("kept-specs") / state::SanitizeID(session_id), 0700);
      if (!made) return base::Fail(base::Wrap("keep spec directory", made.error()));
      kept = *made;
    }
    fs::path to = *kept / e.name;
    if (::renameat(dir_fd, e.name.c_str(), AT_FDCWD, to.c_str()) == 0) continue;
    if (errno != EXDEV)
      return base::Fail(
          base::Wrap("keep spec directory", state::OSFailure("rename", dir / e.name, errno)));
    // The store on another file system: a copy with the file's times (they
    // order the captures), then the file goes.
    int err = 0;
    std::optional<std::string> bytes = ReadRegular(dir_fd, e.name, &err);
    if (!bytes)
      return base::Fail(
          base::Wrap("keep spec directory", state::OSFailure("read", dir / e.name, err)));
    TRY(base::WriteFileAtomic(to, *bytes, 0600));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, to.c_str(), times, 0);
    if (::unlinkat(dir_fd, e.name.c_str(), 0) != 0 && errno != ENOENT)
      return base::Fail(
          base::Wrap("keep spec directory", state::OSFailure("remove", dir / e.name, errno)));
  }
  return Remove(root, session_id);
}

base::Status RemoveDir(const fs::path& root) {
  fs::path top = root / ".quillbeam";
  switch (state::TypeOf(top)) {
    case state::EntryType::kMissing: {
      struct stat st;
      if (::lstat(top.c_str(), &st) != 0 && errno != ENOENT)
        return base::Fail(
            base::Wrap("check spec directory", state::OSFailure("lstat", top, errno)));
      return base::Ok();
    }
    case state::EntryType::kDir:
      break;
    default:
      return base::Ok();  // a file or a link of that name is not ours
  }
  std::error_code ec;
  fs::remove_all(top / "specs", ec);
  if (ec) return base::Failf("remove spec directory: {}", ec.message());
  ::rmdir(top.c_str());  // only when empty; anything else there stays
  return base::Ok();
}

}  // namespace qb::trace::spec
