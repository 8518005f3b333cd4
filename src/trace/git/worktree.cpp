#include "trace/git/worktree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "trace/git/ignore.h"
#include "trace/git/index_names.h"
#include "trace/git/libgit.h"

namespace qb::trace::git {

namespace {

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Contents of a file; none when it is missing; `unreadable` when it exists
// but cannot be read.
std::optional<std::string> ReadIgnoreFile(const std::string& path, bool& unreadable) {
  unreadable = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) unreadable = true;
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    unreadable = true;
    return std::nullopt;
  }
  return ss.str();
}

struct Scope {
  std::shared_ptr<const std::vector<IgnorePattern>> rules;
  bool excluded = false;
};

// The index's paths and the folders holding them, read when an ignore rule
// first matches: only then can a tracked path make a difference, and most
// snapshots see no ignored path at all (opening the repository is most of
// the cost of a small tree's snapshot).
class TrackedPaths {
 public:
  explicit TrackedPaths(const std::string& root) : root_(root) {}

  bool File(std::string_view rel) {
    Load();
    return std::binary_search(files_.begin(), files_.end(), rel);
  }
  bool Dir(std::string_view rel) {
    Load();
    return std::binary_search(dirs_.begin(), dirs_.end(), rel);
  }

 private:
  void Load() {
    if (loaded_) return;
    loaded_ = true;
    if (auto names = ReadIndexNames(root_)) {
      files_.reserve(names->size());
      for (const std::string& p : *names) Add(p);
    } else {
      auto repo = OpenRepository(root_);
      if (!repo) return;
      git_index* ix = nullptr;
      if (git_repository_index(&ix, repo->get()) != 0) return;
      IndexPtr index(ix);
      size_t n = git_index_entrycount(index.get());
      files_.reserve(n);
      for (size_t i = 0; i < n; ++i) Add(git_index_get_byindex(index.get(), i)->path);
    }
    for (auto* v : {&files_, &dirs_}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
  }

  void Add(std::string_view p) {
    // Neighbours in the index share their folders: each is kept once.
    for (size_t s = p.find('/'); s != std::string_view::npos; s = p.find('/', s + 1))
      if (dirs_.empty() || dirs_.back() != p.substr(0, s)) dirs_.emplace_back(p.substr(0, s));
    files_.emplace_back(p);
  }

  std::string root_;
  bool loaded_ = false;
  std::vector<std::string> files_, dirs_;
};

// A folder's entry, keyed as its paths sort as whole strings: a folder's
// paths continue its name with "/".
struct DirEntry {
  std::string key;  // the name, and "/" for a folder
  struct stat st;
  bool dir = false;
  bool stated = false;  // st holds the entry's stat data
  std::string_view Name() const {
    return dir ? std::string_view(key).substr(0, key.size() - 1) : std::string_view(key);
  }
};

struct Walker {
  std::string root;
  int64_t cutoff = 0;
  // Paths come out in ascending order, so the old cache is read alongside
  // and the listing is filled at its end.
  const std::vector<CachedHashView>* old_cache = nullptr;
  size_t old_next = 0;
  TrackedPaths* tracked = nullptr;
  WorktreeListing out;
  std::vector<char> listing = std::vector<char>(32 * 1024);  // one folder's getdents64 answer

  const CachedHashView* Old(std::string_view rel) {
    const std::vector<CachedHashView>& old = *old_cache;
    while (old_next < old.size() && old[old_next].path < rel) ++old_next;
    if (old_next < old.size() && old[old_next].path == rel) return &old[old_next];
    return nullptr;
  }

  std::string_view Rel(std::string_view rel_dir, std::string_view name) {
    return rel_dir.empty() ? out.arena.Copy(name) : out.arena.Join(rel_dir, '/', name);
  }

  // `read_ignore`: the folder's own ".gitignore" adds to `scope` (a folder
  // of an excluded scope reads none).
  void Walk(std::string_view rel_dir, Scope scope, bool read_ignore) {
    std::string abs_dir = root;
    if (!rel_dir.empty()) {
      abs_dir += '/';
      abs_dir += rel_dir;
    }
    std::vector<DirEntry> entries;
    // Listed with getdents64 itself: opendir would stat every folder once
    // more, and the listing is read whole before anything is entered.
    int dfd = ::open(abs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{dfd};
    bool has_ignore_file = false;
    for (;;) {
      ssize_t n = ::getdents64(dfd, listing.data(), listing.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(listing.data() + at);
        at += e->d_reclen;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name == ".gitignore") has_ignore_file = true;
        // The listing's type spares a stat for folders, links and special
        // files; a file's stat data is read below, once it is known to count.
        unsigned char type = e->d_type;
        DirEntry& entry = entries.emplace_back();
        if (type == DT_UNKNOWN) {
          if (::fstatat(dfd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
            entries.pop_back();
            continue;
          }
          entry.stated = true;
          type = S_ISDIR(entry.st.st_mode) ? DT_DIR : S_ISREG(entry.st.st_mode) ? DT_REG : DT_LNK;
        }
        // Links are not followed, and devices, pipes and sockets hold no text.
        if (type != DT_DIR && type != DT_REG) {
          entries.pop_back();
          continue;
        }
        entry.dir = type == DT_DIR;
        entry.key = name;
        if (entry.dir) entry.key += '/';
      }
    }
    if (read_ignore && has_ignore_file) {
      bool unreadable = false;
      if (auto text = ReadIgnoreFile(abs_dir + "/.gitignore", unreadable)) {
        auto more = ParseIgnorePatterns(*text, std::string(rel_dir));
        if (!more.empty()) {
          auto merged = std::make_shared<std::vector<IgnorePattern>>(*scope.rules);
          merged->insert(merged->end(), more.begin(), more.end());
          scope.rules = std::move(merged);
        }
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& x, const DirEntry& y) { return x.key < y.key; });
    // Files that count are stat-ed while the folder is open; folders are
    // entered after it is closed, so a deep tree holds one folder open.
    std::vector<std::string_view> rels(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      DirEntry& e = entries[i];
      rels[i] = Rel(rel_dir, e.Name());
      if (e.dir) continue;
      bool ignored = scope.excluded || MatchIgnore(*scope.rules, rels[i], false);
      if (ignored && !tracked->File(rels[i])) {
        rels[i] = {};
        continue;
      }
      if (!e.stated) {
        if (::fstatat(dfd, e.key.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
          rels[i] = {};
          continue;
        }
        e.stated = true;
      }
    }
    ::close(dfd);
    closer.fd = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
      const DirEntry& e = entries[i];
      std::string_view rel = rels[i];
      if (rel.empty()) continue;
      if (e.dir) {
        if (e.Name() == ".git") continue;
        bool excluded = scope.excluded || MatchIgnore(*scope.rules, rel, true);
        if (excluded && !tracked->Dir(rel)) continue;
        Walk(rel, Scope{scope.rules, excluded}, !excluded);
        continue;
      }
      const struct stat& st = e.st;
      // The listing may be older than the stat: what is not a file now is
      // left out as before.
      if (!S_ISREG(st.st_mode)) continue;
      CachedHashView now;
      now.path = rel;
      now.size = static_cast<int64_t>(st.st_size);
      now.mod_time = Nanos(st.st_mtim);
      now.change_time = Nanos(st.st_ctim);
      now.inode = static_cast<uint64_t>(st.st_ino);
      bool recent = now.mod_time >= cutoff || now.change_time >= cutoff;
      const CachedHashView* old = Old(rel);
      if (!recent && old && old->size == now.size && old->mod_time == now.mod_time &&
          old->change_time == now.change_time && old->inode == now.inode) {
        now.hash = old->hash;
      } else {
        std::string path = root;
        path += '/';
        path += rel;
        auto h = base::Sha256FileHex(path);
        if (!h) continue;
        now.hash = out.arena.Copy(*h);
      }
      now.cached = !recent;
      out.files.push_back(now);
    }
  }
};

}  // namespace

base::Result<WorktreeListing> ListWorktreeCached(const std::string& root,
                                                 const std::vector<CachedHashView>& cache) {
  Walker w;
  w.root = root;
  w.old_cache = &cache;
  // A file changed this close to the snapshot may change again within the
  // same clock tick without its stat data showing it: such files are hashed
  // every time and never cached.
  w.cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() -
             2'000'000'000;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(root.c_str()), &::closedir);
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) return WorktreeListing{};
      return base::Fail(
          base::Wrapf(base::ErrnoError("open", errno), "read work tree {}: {}", root));
    }
  }
  auto rules = std::make_shared<std::vector<IgnorePattern>>();
  bool unreadable = false;
  if (auto text = ReadIgnoreFile(root + "/.git/info/exclude", unreadable))
    *rules = ParseIgnorePatterns(*text, "");
  if (auto text = ReadIgnoreFile(root + "/.gitignore", unreadable)) {
    auto more = ParseIgnorePatterns(*text, "");
    rules->insert(rules->end(), more.begin(), more.end());
  } else if (unreadable) {
    rules->clear();
  }
  TrackedPaths tracked(root);
  w.tracked = &tracked;
  w.out.files.reserve(cache.size() + 16);
  // The root's ".gitignore" was read above, with its own rule for a file
  // that cannot be read.
  w.Walk("", Scope{rules, false}, false);
  return std::move(w.out);
}

base::Result<WorktreeSnapshot> SnapshotWorktreeCached(const std::string& root,
                                                      const HashCache& cache) {
  std::vector<CachedHashView> old = ViewHashCache(cache);
  WorktreeListing listing = TRY(ListWorktreeCached(root, old));
  WorktreeSnapshot out;
  for (const CachedHashView& f : listing.files) {
    out.hashes.emplace_hint(out.hashes.end(), f.path, f.hash);
    if (f.cached)
      out.cache.emplace_hint(out.cache.end(), f.path,
                             CachedHash{.size = f.size,
                                        .mod_time = f.mod_time,
                                        .change_time = f.change_time,
                                        .inode = f.inode,
                                        .hash = std::string(f.hash)});
  }
  return out;
}

}  // namespace qb::trace::git
