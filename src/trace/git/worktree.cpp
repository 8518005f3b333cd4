#include "trace/git/worktree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/placement.h"
#include "base/scope.h"
#include "base/small_sha256.h"
#include "base/tasks.h"
#include "trace/git/ignore.h"
#include "trace/git/index_names.h"
#include "trace/git/libgit.h"

namespace qb::trace::git {

namespace {

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Contents of a file; none when it is missing; `unreadable` when it exists
// (a dangling link included) but cannot be read. Opened close-on-exec: the
// walk's threads read these while a hook may be starting git.
std::optional<std::string> ReadIgnoreFile(const std::string& path, bool& unreadable) {
  auto text = base::ReadFileIfExists(path);
  unreadable = !text;
  if (text && !*text) {
    struct stat st;
    unreadable = ::lstat(path.c_str(), &st) == 0;
  }
  if (unreadable || !*text) return std::nullopt;
  return std::move(**text);
}

// The hash of a symbolic link's target text, the content git stores for it;
// a failure when it is no longer a link or cannot be read.
base::Result<std::string> LinkTextHash(const std::string& path) {
  return base::SmallSha256Hex(TRY(base::ReadLinkText(path)));
}

// A file's content hash. The crypto library's first digest costs a hook a
// few milliseconds of loading; our own rounds are as fast where the
// processor has SHA instructions, and slower than its vector code where not.
base::Result<std::string> FileHash(const std::string& path) {
  static const bool small = base::small_sha256::UsesShaInstructions();
  return small ? base::SmallSha256FileHex(path) : base::Sha256FileHex(path);
}

struct Scope {
  std::shared_ptr<const std::vector<IgnorePattern>> rules;
  bool excluded = false;
};

// The index's paths and the folders holding them, read when an ignore rule
// first matches: only then can a tracked path make a difference, and most
// snapshots see no ignored path at all (opening the repository is most of
// the cost of a small tree's snapshot). Folders are walked on several
// threads, so the first to ask reads it for all.
class TrackedPaths {
 public:
  explicit TrackedPaths(const std::string& root) : root_(root) {}

  bool File(std::string_view rel) {
    std::call_once(loaded_, [this] { Load(); });
    return std::binary_search(files_.begin(), files_.end(), rel);
  }
  bool Dir(std::string_view rel) {
    std::call_once(loaded_, [this] { Load(); });
    return std::binary_search(dirs_.begin(), dirs_.end(), rel);
  }

 private:
  void Load() {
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
  std::once_flag loaded_;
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

// One folder of the walk and what it holds, in path order: its files, and
// at each of its subfolders' places the index of that folder's own task.
struct Folder {
  std::string_view rel;  // "" for the root
  Scope scope;
  bool read_ignore = false;
  bool listed = false;  // its pieces are there, their files stat-ed but not yet hashed
  struct Piece {
    CachedHashView file;
    size_t folder = kNoFolder;  // or a subfolder's task, in the file's place
  };
  static constexpr size_t kNoFolder = static_cast<size_t>(-1);
  std::vector<Piece> pieces;
};

// What one thread of the walk keeps for itself.
struct WalkWorker {
  base::TextArena arena;
  // One folder's getdents64 answer; not zeroed, so a small folder's listing
  // touches only the pages it fills.
  static constexpr size_t kListingBytes = 32 * 1024;
  std::unique_ptr<char[]> listing = std::make_unique_for_overwrite<char[]>(kListingBytes);
  std::vector<DirEntry> entries;
};

// Stat-ing every file is most of a warm snapshot, and the kernel answers
// stat calls on many processors at once: a big tree's folders are walked by
// a few threads, each taking the next folder waiting. Each folder's
// listing is complete on its own, so the result is the same whatever the
// order the folders were walked in. A folder is listed and its files
// stat-ed first, then compared with the cache; the cache may still be being
// read then (a big tree's cache takes a millisecond or more), and folders
// listed before it is there wait for their comparison.
class Walker {
 public:
  // Fewer files than kParallelWalkFrom are walked on the calling thread
  // alone: starting threads would cost more than it saves. A fresh process
  // (every hook is one) pays for each thread it starts: the checkpoint of
  // 5,000 files took 16 ms at p50 with eight and 19 with sixteen on fifteen
  // processors while each thread faulted in an allocator arena of its own
  // and started on its parent's processor. With one arena and each thread
  // on a processor of its own, twelve take no longer than eight there
  // (shares of 7.4 and 7.6 ms over a no-op at p95 against 9.5 and 6.8) and
  // walk the 10,000 files of a shell call's hook about 2 ms sooner.
  static constexpr int kMaxThreads = 12;

  Walker(std::string root, int64_t cutoff, size_t expected_old, TrackedPaths& tracked)
      : root_(std::move(root)), cutoff_(cutoff), expected_old_(expected_old), tracked_(tracked) {}

  // Lists the root, starts the threads a big tree gets, then reads the
  // cache on the calling thread while they walk.
  WorktreeListing Run(Scope top, const std::function<const std::vector<CachedHashView>&()>& read) {
    folders_.push_back(Folder{.rel = "", .scope = std::move(top), .read_ignore = false});
    waiting_.push_back(0);
    workers_.emplace_back();
    WalkWorker& main = workers_.front();
    std::unique_lock lock(mu_);
    // The read counts as a task being walked, so no thread ends the walk
    // while folders wait for it.
    ++busy_;
    Step(main, lock);
    lock.unlock();
    const std::vector<CachedHashView>& old = read();
    lock.lock();
    old_ = &old;
    waiting_.insert(waiting_.end(), deferred_.begin(), deferred_.end());
    deferred_.clear();
    --busy_;
    ready_.notify_all();
    while (Step(main, lock)) {
    }
    lock.unlock();
    for (std::thread& t : threads_) t.join();

    WorktreeListing out;
    out.files.reserve(files_);
    Flatten(0, out.files);
    for (WalkWorker& w : workers_) out.arena.Adopt(std::move(w.arena));
    return out;
  }

 private:
  void Work(WalkWorker& w) {
    std::unique_lock lock(mu_);
    while (Step(w, lock)) {
    }
  }

  // Takes the next task waiting and does it: a folder not yet listed is
  // listed, and compared with the cache when the cache is there. False when
  // no task is left. Called with the lock held.
  bool Step(WalkWorker& w, std::unique_lock<std::mutex>& lock) {
    ready_.wait(lock, [&] { return !waiting_.empty() || busy_ == 0; });
    if (waiting_.empty()) return false;
    size_t at = waiting_.back();
    waiting_.pop_back();
    ++busy_;
    // Tasks are only appended, and a deque keeps its elements in place.
    Folder& f = folders_[at];
    const std::vector<CachedHashView>* old = old_;
    lock.unlock();
    bool list = !f.listed;
    std::vector<Folder> subfolders;
    size_t files = list ? List(w, f, subfolders) : 0;
    f.listed = true;
    if (old) Compare(w, f, *old);
    lock.lock();
    --busy_;
    if (!old) (old_ ? waiting_ : deferred_).push_back(at);
    if (!list) {
      if (busy_ == 0 && waiting_.empty()) ready_.notify_all();
      return true;
    }
    files_ += files;
    // Subfolders get task numbers in their parent's order, so the first
    // one waiting is entered first.
    size_t next = folders_.size();
    size_t n = 0;
    for (Folder::Piece& p : f.pieces)
      if (p.folder != Folder::kNoFolder) p.folder = next + n++;
    for (Folder& sub : subfolders) folders_.push_back(std::move(sub));
    for (size_t i = n; i-- > 0;) waiting_.push_back(next + i);
    size_t more = Grow();
    if (n > 1)
      ready_.notify_all();
    else if (n == 1)
      ready_.notify_one();
    else if (busy_ == 0 && waiting_.empty())
      ready_.notify_all();
    if (more > 0) {
      // Started without the lock, so the first threads take folders
      // while the rest are still being made.
      lock.unlock();
      Start(more);
      lock.lock();
    }
    return true;
  }

  // How many more threads to start, once the tree is known to be big and
  // there is work for them, with their slots made; called with the lock
  // held, on the one thread there is until then.
  size_t Grow() {
    if (started_ || waiting_.size() < 2) return 0;
    if (files_ + (old_ ? old_->size() : expected_old_) < kParallelWalkFrom) return 0;
    started_ = true;
    int max_threads = std::min(base::UsableProcessors(), kMaxThreads);
    // The workers' slots are made before any thread runs: a deque keeps
    // them in place as it grows at its end, but the threads must not see
    // it grow.
    for (int i = 1; i < max_threads; ++i) workers_.emplace_back();
    return workers_.size() - 1;
  }

  void Start(size_t more) {
    base::Placement place = base::Placement::Here();
    for (size_t i = 1; i <= more; ++i) {
      WalkWorker& slot = workers_[i];
      try {
        threads_.emplace_back([this, &slot, place, i] {
          place.Enter(i);
          Work(slot);
        });
      } catch (const std::system_error&) {
        break;  // the threads there are share the walk
      }
    }
  }

  // The cached entry of `rel`, looked for from `*at` on: a folder's files
  // come in path order, with its subfolders' paths between them.
  static const CachedHashView* Old(const std::vector<CachedHashView>& old, std::string_view rel,
                                   size_t* at) {
    size_t lo = *at, step = 1, hi = lo;
    while (hi < old.size() && old[hi].path < rel) {
      lo = hi + 1;
      hi += step;
      step *= 2;
    }
    hi = std::min(hi, old.size());
    auto it = std::lower_bound(
        old.begin() + static_cast<ptrdiff_t>(lo), old.begin() + static_cast<ptrdiff_t>(hi), rel,
        [](const CachedHashView& e, std::string_view p) { return e.path < p; });
    *at = static_cast<size_t>(it - old.begin());
    if (it != old.end() && it->path == rel) return &*it;
    return nullptr;
  }

  // Lists one folder into `f.pieces`, its files with their stat data, its
  // subfolders to be walked into `subfolders` (their pieces' `folder` set to
  // their order there); gives the number of files listed.
  size_t List(WalkWorker& w, Folder& f, std::vector<Folder>& subfolders) {
    std::string_view rel_dir = f.rel;
    Scope& scope = f.scope;
    std::string abs_dir = root_;
    if (!rel_dir.empty()) {
      abs_dir += '/';
      abs_dir += rel_dir;
    }
    std::vector<DirEntry>& entries = w.entries;
    entries.clear();
    // Listed with getdents64 itself: opendir would stat every folder once
    // more, and the listing is read whole before anything is entered.
    int dfd = ::open(abs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    base::ScopeExit close_dir([&] { ::close(dfd); });
    bool has_ignore_file = false;
    for (;;) {
      ssize_t n = ::getdents64(dfd, w.listing.get(), WalkWorker::kListingBytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(w.listing.get() + at);
        at += e->d_reclen;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name == ".gitignore") has_ignore_file = true;
        // The listing's type spares a stat for folders and special files; a
        // file's or link's stat data is read below, once it is known to count.
        unsigned char type = e->d_type;
        DirEntry& entry = entries.emplace_back();
        entry.stated = false;
        if (type == DT_UNKNOWN) {
          if (::fstatat(dfd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
            entries.pop_back();
            continue;
          }
          entry.stated = true;
          mode_t m = entry.st.st_mode;
          type = S_ISDIR(m) ? DT_DIR : S_ISREG(m) ? DT_REG : S_ISLNK(m) ? DT_LNK : DT_UNKNOWN;
        }
        // A link is listed as git stores it, its target's text, and never
        // followed; devices, pipes and sockets hold no text.
        if (type != DT_DIR && type != DT_REG && type != DT_LNK) {
          entries.pop_back();
          continue;
        }
        entry.dir = type == DT_DIR;
        entry.key = name;
        if (entry.dir) entry.key += '/';
      }
    }
    if (f.read_ignore && has_ignore_file) {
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
    f.pieces.reserve(entries.size());
    size_t files = 0;
    for (DirEntry& e : entries) {
      std::string_view rel =
          rel_dir.empty() ? w.arena.Copy(e.Name()) : w.arena.Join(rel_dir, '/', e.Name());
      if (e.dir) {
        if (e.Name() == ".git") continue;
        bool excluded = scope.excluded || MatchIgnore(*scope.rules, rel, true);
        if (excluded && !tracked_.Dir(rel)) continue;
        subfolders.push_back(
            Folder{.rel = rel, .scope = Scope{scope.rules, excluded}, .read_ignore = !excluded});
        f.pieces.push_back({.file = {}, .folder = subfolders.size() - 1});
        continue;
      }
      bool ignored = scope.excluded || MatchIgnore(*scope.rules, rel, false);
      if (ignored && !tracked_.File(rel)) continue;
      if (!e.stated && ::fstatat(dfd, e.key.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const struct stat& st = e.st;
      // The listing may be older than the stat: what is not a file or a
      // link now is left out as before.
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      CachedHashView now;
      now.path = rel;
      now.link = S_ISLNK(st.st_mode);
      now.size = static_cast<int64_t>(st.st_size);
      now.mod_time = Nanos(st.st_mtim);
      now.change_time = Nanos(st.st_ctim);
      now.inode = static_cast<uint64_t>(st.st_ino);
      f.pieces.push_back({.file = now});
      ++files;
    }
    return files;
  }

  // Gives each file of a listed folder its hash: the cached one when its
  // stat data is the cache entry's and not recent, else read; a file that
  // cannot be read is left out.
  void Compare(WalkWorker& w, Folder& f, const std::vector<CachedHashView>& old) {
    size_t old_at = 0;
    if (!f.rel.empty()) Old(old, f.rel, &old_at);
    size_t kept = 0;
    for (size_t i = 0; i < f.pieces.size(); ++i) {
      Folder::Piece& p = f.pieces[i];
      if (p.folder == Folder::kNoFolder) {
        CachedHashView& now = p.file;
        bool recent = now.mod_time >= cutoff_ || now.change_time >= cutoff_;
        const CachedHashView* o = Old(old, now.path, &old_at);
        if (!recent && o && o->size == now.size && o->mod_time == now.mod_time &&
            o->change_time == now.change_time && o->inode == now.inode) {
          now.hash = o->hash;
        } else {
          auto h = now.link ? LinkTextHash(root_ + '/' + std::string(now.path))
                            : FileHash(root_ + '/' + std::string(now.path));
          if (!h) continue;
          now.hash = w.arena.Copy(*h);
        }
        now.cached = !recent;
      }
      if (kept != i) f.pieces[kept] = p;
      ++kept;
    }
    f.pieces.resize(kept);
  }

  // The tree's files in path order, each folder's in its place.
  void Flatten(size_t at, std::vector<CachedHashView>& out) {
    for (const Folder::Piece& p : folders_[at].pieces) {
      if (p.folder == Folder::kNoFolder)
        out.push_back(p.file);
      else
        Flatten(p.folder, out);
    }
  }

  const std::string root_;
  const int64_t cutoff_;
  const size_t expected_old_;  // the cache's entries, as far as known before it is read
  TrackedPaths& tracked_;

  std::mutex mu_;
  std::condition_variable ready_;
  const std::vector<CachedHashView>* old_ = nullptr;  // the cache, once read
  std::deque<Folder> folders_;                        // every folder's task, the root first
  std::vector<size_t> waiting_;                       // tasks not taken yet, the next at the back
  std::vector<size_t> deferred_;                      // folders listed before the cache was read
  size_t busy_ = 0;                                   // tasks being walked
  size_t files_ = 0;                                  // files listed so far
  bool started_ = false;
  std::deque<WalkWorker> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace

base::Result<WorktreeListing> ListWorktreeCached(const std::string& root,
                                                 const std::vector<CachedHashView>& cache) {
  return ListWorktreeCached(root, cache.size(),
                            [&]() -> const std::vector<CachedHashView>& { return cache; });
}

base::Result<WorktreeListing> ListWorktreeCached(
    const std::string& root, size_t expected,
    const std::function<const std::vector<CachedHashView>&()>& read_cache) {
  // A file changed this close to the snapshot may change again within the
  // same clock tick without its stat data showing it: such files are hashed
  // every time and never cached.
  int64_t cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() -
                   2'000'000'000;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(root.c_str()), &::closedir);
    if (!d) {
      int err = errno;
      (void)read_cache();
      if (err == ENOENT || err == ENOTDIR) return WorktreeListing{};
      return base::Fail(base::Wrapf(base::ErrnoError("open", err), "read work tree {}: {}", root));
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
  // The root's ".gitignore" was read above, with its own rule for a file
  // that cannot be read.
  Walker w(root, cutoff, expected, tracked);
  return w.Run(Scope{rules, false}, read_cache);
}

base::Result<WorktreeSnapshot> SnapshotWorktreeCached(const std::string& root,
                                                      const HashCache& cache) {
  std::vector<CachedHashView> old = ViewHashCache(cache);
  WorktreeListing listing = TRY(ListWorktreeCached(root, old));
  WorktreeSnapshot out;
  for (const CachedHashView& f : listing.files) {
    if (f.link) continue;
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
