// The records of a git repository that the trace core reads and keeps: the
// lines a commit changed, the blame of a file, movements of HEAD, and the
// content-hash cache of the work tree. The clients that fill them live
// beside these records.
//
//   git::FileLines f{.path = "a.cc", .added = {"int x;"}};
//   git::HashCache cache = TRY(git::ParseHashCache(text));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/interned_text.h"

namespace qb::trace::git {

// One contiguous change of a file.
struct Hunk {
  // 1-based old line of the first removed line; for a hunk that only adds,
  // the old line before which the added lines go.
  int64_t old_start = 0;
  std::vector<std::string> removed;
  std::vector<std::string> added;
};

// The lines one commit changed in one file, without diff markers or line
// feeds (a carriage return before the line feed stays).
struct FileLines {
  std::string path;      // after the commit (the old path for a deletion)
  std::string old_path;  // set only for a rename
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<Hunk> hunks;
};

// One line of a file at a revision: the commit that last changed it.
// A blame's lines share a few commits: the commit ID is interned, so that
// a big file's blame holds no copy of it a line and its runs of one commit
// are found by comparing pointers.
struct BlameLine {
  base::InternedText sha;
  std::string text;
};

// One movement of HEAD; `old_sha` is all zeros when there was none.
struct ReflogEntry {
  std::string old_sha;
  std::string new_sha;
  std::string message;
};

// A remembered place in the HEAD reflog: its byte length, or its newest line
// where references are kept in the reftable format.
struct ReflogPos {
  int64_t offset = 0;  // "offset", left out when 0
  std::string top;     // "top", left out when empty
  bool operator==(const ReflogPos&) const = default;
};

// One file of the work-tree hash cache.
struct CachedHash {
  int64_t size = 0;         // "size"
  int64_t mod_time = 0;     // "mtime", ns since the epoch
  int64_t change_time = 0;  // "ctime", left out when 0
  uint64_t inode = 0;       // "ino", left out when 0
  std::string hash;         // "hash", hex SHA-256 of the content

  // Whether the file's stat data match; the hash is not compared.
  bool SameStat(const CachedHash& o) const {
    return size == o.size && mod_time == o.mod_time && change_time == o.change_time &&
           inode == o.inode;
  }
  bool operator==(const CachedHash&) const = default;
};

// Work-tree-relative path with forward slashes → cached hash.
using HashCache = std::map<std::string, CachedHash>;

// One file of a cache or a snapshot whose texts are held elsewhere (the
// cache's text, an arena): a work tree's tables held as sorted vectors of
// these cost no allocation per file.
struct CachedHashView {
  std::string_view path;
  std::string_view hash;
  int64_t size = 0;
  int64_t mod_time = 0;
  int64_t change_time = 0;
  uint64_t inode = 0;
  bool cached = true;  // of a snapshot: old enough to be kept in the cache
  bool link = false;   // of a listing: a symbolic link, hashed as its target's text

  // Whether the stat data and the hash match those of `o`.
  bool SameEntry(const CachedHashView& o) const {
    return path == o.path && hash == o.hash && size == o.size && mod_time == o.mod_time &&
           change_time == o.change_time && inode == o.inode;
  }
};

// Views of a cache's entries in ascending path order, as the map holds them.
std::vector<CachedHashView> ViewHashCache(const HashCache& cache);
// Views into `text` when it is the compact form EncodeHashCache writes with
// its names in ascending order; none for any other text (ParseHashCache
// decides those).
std::optional<std::vector<CachedHashView>> ReadCompactHashCache(std::string_view text);
// About the bytes an entry takes in the compact form (paths of a few dozen
// characters); a cache's size over this counts its files roughly.
inline constexpr size_t kCachedHashBytes = 128;
// EncodeHashCache of the entries whose `cached` is set (in the given order,
// which must be ascending).
std::string EncodeHashCacheViews(const std::vector<CachedHashView>& entries);

// Compact JSON, members in the order above, map keys ascending.
std::string EncodeReflogPos(const ReflogPos& pos);
std::string EncodeReflogPositions(const std::map<std::string, ReflogPos>& positions);
std::string EncodeHashCache(const HashCache& cache);
// The reverse; members of the wrong type fail the parse.
base::Result<std::map<std::string, ReflogPos>> ParseReflogPositions(std::string_view text);
base::Result<HashCache> ParseHashCache(std::string_view text);
// The same through a JSON tree, for any text; ParseHashCache reads the
// compact form it writes itself without one (the fuzz target compares them).
base::Result<HashCache> ParseHashCacheTree(std::string_view text);

}  // namespace qb::trace::git
