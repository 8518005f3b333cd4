// Byte streams the report readers share: bytes in memory, a file, a gzip
// stream decompressed as it is read (concatenated members read as one), a
// line reader with a longest-line limit, and a bounded read-all. Each one
// speaks the archive reader's EntryStream, so a reader takes an archive
// entry, a file or a buffer alike.
//
//   MemoryStream in(bytes);
//   auto gz = TRY(GzipStream::Open(in));
//   LineReader lines(*gz, 64 << 10, 1 << 20);
//   while (auto line = TRY(lines.Next())) Use(*line);
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "materials/archive/archive_reader.h"
#include "materials/readers/file_stream.h"

namespace qb::materials {

// Reads `bytes`, which must outlive the stream.
class MemoryStream : public EntryStream {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view bytes_;
};

// A file on disk; "open <path>: <reason>" when it cannot be opened.
class FileByteStream : public EntryStream {
 public:
  static base::Result<std::unique_ptr<FileByteStream>> Open(const std::filesystem::path& path);
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  explicit FileByteStream(std::unique_ptr<FileStream> f) : file_(std::move(f)) {}
  std::unique_ptr<FileStream> file_;
};

// RFC 1952 content of `src` (which must outlive it). Open reads the first
// member's header and fails with "gzip: invalid header" when there is none.
// Failures while reading: "gzip: invalid header" for bytes after a member
// that start no other, "gzip: <zlib's reason>" for damaged data, and
// "unexpected EOF" when the stream stops inside a member.
class GzipStream : public EntryStream {
 public:
  static base::Result<std::unique_ptr<GzipStream>> Open(EntryStream& src);
  ~GzipStream() override;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  explicit GzipStream(EntryStream& src);
  base::Status Fill();
  EntryStream& src_;
  z_stream z_{};
  std::vector<char> in_;
  bool src_done_ = false;
  bool done_ = false;
};

// A stream read through a buffer that can be looked into before it is
// consumed.
class PeekStream : public EntryStream {
 public:
  PeekStream(EntryStream& src, size_t capacity) : src_(src) { buf_.reserve(capacity); }
  // Up to `n` first unread bytes (fewer at the end of the stream).
  base::Result<std::string_view> Peek(size_t n);
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  EntryStream& src_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Lines of `src`, split at "\n" with one "\r" before it dropped; the last
// line needs no "\n". A line longer than `max_line` bytes fails with
// "line exceeds <max_line> bytes".
class LineReader {
 public:
  LineReader(EntryStream& src, size_t initial_buffer, size_t max_line);
  // The next line (valid until the next call), or nullopt at the end.
  base::Result<std::optional<std::string_view>> Next();

 private:
  EntryStream& src_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// At most `max` bytes of `in`; a stream holding more gives `max + 1` bytes
// so that the caller can tell "exactly max" from "more".
base::Result<std::string> ReadAtMost(EntryStream& in, size_t max);

// Whether the stream starts a tar archive: its first 512-byte block is a
// header with a valid checksum, or the stream ends at once. Reads at most
// one block.
base::Result<bool> StartsTarArchive(EntryStream& in);

}  // namespace qb::materials
