// Archive reader: tells zip, tar and gzip-compressed tar archives apart and
// walks their entries under an entry-count and a byte limit.
//
// It never writes anything to disk: each non-empty regular file (empty ones
// too when asked) is handed to the caller's callback as its stored name and
// a stream of its content, so the caller decides where (if anywhere) bytes
// go. Every entry name, of
// folders and links too, is checked so that none can climb out of the
// archive's root.
//
//   auto format = TRY(DetectPath(path));
//   if (format == Format::kNone) return Fail("not an archive");
//   TRY(WalkPath(path, format, {.max_entries = 1000, .max_total_size = 1 << 30},
//                [&](std::string_view name, EntryStream& in) -> base::Status {
//                  return CopyToFile(in, dir / ArchiveEntryBaseName(name));
//                }));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace qb::materials {

// The values travel between detection and the walk; they are never stored.
enum class Format : int {
  kNone = 0,  // not an archive
  kZip = 1,
  kTar = 2,
  kTarGz = 3,  // any gzip stream, read as a tar archive
};

// There is no "unlimited": 0 allows no entry (or no byte) at all.
struct Limits {
  // The largest number of entries the archive may list, counting folders,
  // links and empty files although they never reach the callback.
  int64_t max_entries = 0;
  // The largest number of uncompressed bytes that may be read. For tar this
  // is every byte the tar reader consumes (headers, padding, skipped data);
  // for zip only the bytes callbacks actually read, summed over entries.
  int64_t max_total_size = 0;
  // Not a limit, but it travels with them: whether regular files without
  // content reach the callback too (for readers to whom an empty file is
  // a file present).
  bool visit_empty_files = false;
};

// The content of one entry, valid only while the callback runs.
class EntryStream {
 public:
  virtual ~EntryStream() = default;
  // Reads up to `buf.size()` bytes; 0 means the end of the entry. Reading
  // past the walk's byte limit fails with kErrTooLarge.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// `name` is the entry's name exactly as the archive stores it (separators and
// case untouched).
using EntryFunc = std::function<base::Status(std::string_view name, EntryStream& content)>;

// Sentinels, recognisable with base::Is through any wrapping.
extern const base::Error kErrTooManyEntries;  // "archive exceeds the maximum number of entries"
extern const base::Error kErrTooLarge;        // "archive exceeds the maximum uncompressed size"
extern const base::Error kErrUnsafePath;      // "unsafe entry path in archive"

// By the file name's extension (case-insensitive: .zip, .tar.gz, .tgz, .tar),
// else by the file's first bytes. A path without an archive extension that
// does not exist is kNone without error.
base::Result<Format> DetectPath(const std::filesystem::path& path);

// The magic-byte step of DetectPath alone, for readers that ignore names.
// Reads at most 512 bytes; a missing file is kNone without error.
base::Result<Format> DetectPathByMagic(const std::filesystem::path& path);

// By magic bytes alone: zip local header or empty-zip end record, any gzip
// stream, or "ustar" at offset 257.
Format DetectBytes(std::string_view bytes);

// Walks the archive at `path` as `format` (no detection happens here):
// the first failure ends the walk; entries already handed over stay so.
base::Status WalkPath(const std::filesystem::path& path, Format format, Limits limits,
                      const EntryFunc& visit);

// The same for an archive held in memory; `bytes` must outlive the call.
base::Status WalkBytes(std::string_view bytes, Format format, Limits limits,
                       const EntryFunc& visit);

// Whether an entry name stays inside the archive's root once backslashes are
// read as separators (no leading slash, drive letter or climbing "..").
bool IsSafeEntryPath(std::string_view name);

}  // namespace qb::materials
