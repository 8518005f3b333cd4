#include "materials/archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/gotext.h"

// TRY of error.h yields a value, which a Status does not have.
#define RETURN_IF_ERROR(...)                                            \
  do {                                                                  \
    auto&& status_ = (__VA_ARGS__);                                     \
    if (!status_) return ::std::unexpected(std::move(status_).error()); \
  } while (0)

namespace qb::materials {

const base::Error kErrTooManyEntries =
    base::Error::New("archive exceeds the maximum number of entries");
const base::Error kErrTooLarge = base::Error::New("archive exceeds the maximum uncompressed size");
const base::Error kErrUnsafePath = base::Error::New("unsafe entry path in archive");

namespace {

constexpr size_t kMagicLength = 512;
constexpr size_t kReadChunk = 64 * 1024;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Unicode lower-casing, so that a name such as "LOGS.ZİP" still ends in
// ".zip"; undecodable bytes are kept as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    i += static_cast<size_t>(n);
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(r), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
  }
  return out;
}

Format DetectByName(const std::filesystem::path& path) {
  std::string name = Lower(path.string());
  if (EndsWith(name, ".zip")) return Format::kZip;
  if (EndsWith(name, ".tar.gz")) return Format::kTarGz;
  if (EndsWith(name, ".tgz")) return Format::kTarGz;
  if (EndsWith(name, ".tar")) return Format::kTar;
  return Format::kNone;
}

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `buf` is full or the end of the file; a short result is normal.
base::Result<size_t> ReadFull(int fd, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// --- The walk's bookkeeping -------------------------------------------------

// The running byte total shared by every stream of one walk. Arithmetic is
// kept free of overflow so a limit near INT64_MAX behaves like any other.
class ByteBudget {
 public:
  explicit ByteBudget(int64_t max) : max_(max) {}

  bool Exceeded() const { return over_ || used_ > max_; }

  // How many bytes a read may ask for: one more than what is left, so that
  // the first byte past the limit is seen and refused.
  size_t Allowance(size_t wanted) const {
    uint64_t left = static_cast<uint64_t>(max_ - used_);
    return left >= wanted ? wanted : static_cast<size_t>(left + 1);
  }

  // Counts `n` bytes just read; fails once the total passes the limit.
  base::Status Charge(uint64_t n) {
    if (Exceeded()) return base::Fail(kErrTooLarge);
    if (n > static_cast<uint64_t>(max_ - used_)) {
      over_ = true;
      return base::Fail(kErrTooLarge);
    }
    used_ += static_cast<int64_t>(n);
    return base::Ok();
  }

  // The tar reader reports how far into the stream it has consumed; that
  // position, when ahead of our own count, is the total.
  base::Status ChargeUpTo(int64_t position) {
    if (position > used_) return Charge(static_cast<uint64_t>(position - used_));
    return Exceeded() ? base::Status(base::Fail(kErrTooLarge)) : base::Ok();
  }

 private:
  int64_t max_;
  int64_t used_ = 0;
  bool over_ = false;
};

// Per-walk state: the limits, the callback and the running entry count.
class WalkGuard {
 public:
  WalkGuard(Limits limits, const EntryFunc& visit)
      : limits_(limits), visit_(visit), budget_(limits.max_total_size) {}

  // Takes stock of an entry before anything else is done with it.
  base::Status Consider(std::string_view name) {
    if (!IsSafeEntryPath(name)) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {}", kErrUnsafePath.Message(), base::Quote(name)), kErrUnsafePath));
    }
    ++entries_;
    if (entries_ > limits_.max_entries) return base::Fail(kErrTooManyEntries);
    return base::Ok();
  }

  base::Status Visit(std::string_view name, EntryStream& content) {
    base::Status st = visit_(name, content);
    if (!st) {
      return base::Fail(base::Wrapf(st.error(), "processing entry {}: {}", base::Quote(name)));
    }
    return base::Ok();
  }

  ByteBudget& budget() { return budget_; }
  bool visit_empty_files() const { return limits_.visit_empty_files; }

 private:
  Limits limits_;
  const EntryFunc& visit_;
  ByteBudget budget_;
  int64_t entries_ = 0;
};

// --- zip --------------------------------------------------------------------

// The zip side uses libzip: it reads the central directory once, lists the
// entries in its order (even ones sharing data) and opens each entry on its
// own, so bytes of entries nobody reads are neither inflated nor counted.

base::Error ZipError(zip_error_t* err) { return base::Error::New(zip_error_strerror(err)); }

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }  // a failure to close is of no use
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Zip readers take these attributes from the external attributes: a Unix
// mode in the high half for Unix-like makers, MS-DOS bits for DOS-like ones.
struct ZipKind {
  bool dir = false;
  bool symlink = false;
};

ZipKind ZipEntryKind(zip_t* za, zip_uint64_t index, std::string_view name) {
  ZipKind kind;
  kind.dir = EndsWith(name, "/");
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) return kind;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      mode_t mode = attrs >> 16;
      if (S_ISDIR(mode)) kind.dir = true;
      if (S_ISLNK(mode)) kind.symlink = true;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      if (attrs & 0x10) kind.dir = true;
      break;
    default:
      break;
  }
  return kind;
}

// An entry's content, capped by the walk's shared byte total.
class ZipEntryStream : public EntryStream {
 public:
  ZipEntryStream(zip_file_t* file, ByteBudget& budget) : file_(file), budget_(budget) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (budget_.Exceeded()) return base::Fail(kErrTooLarge);
    if (buf.empty()) return 0;
    size_t want = budget_.Allowance(buf.size());
    zip_int64_t n = zip_fread(file_, buf.data(), want);
    if (n < 0) return base::Fail(ZipError(zip_file_get_error(file_)));
    RETURN_IF_ERROR(budget_.Charge(static_cast<uint64_t>(n)));
    return static_cast<size_t>(n);
  }

 private:
  zip_file_t* file_;
  ByteBudget& budget_;
};

base::Status WalkZipEntries(zip_t* za, WalkGuard& guard) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return base::Fail(base::Wrap("opening zip", ZipError(zip_get_error(za))));
    std::string name(raw);
    RETURN_IF_ERROR(guard.Consider(name));

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) {
      return base::Fail(
          base::Wrapf(ZipError(zip_get_error(za)), "opening entry {}: {}", base::Quote(name)));
    }
    ZipKind kind = ZipEntryKind(za, index, name);
    if (kind.dir || kind.symlink || !(st.valid & ZIP_STAT_SIZE)) continue;
    if (st.size == 0 && !guard.visit_empty_files()) continue;

    ZipFileHandle file(zip_fopen_index(za, index, 0));
    if (!file) {
      return base::Fail(
          base::Wrapf(ZipError(zip_get_error(za)), "opening entry {}: {}", base::Quote(name)));
    }
    ZipEntryStream stream(file.get(), guard.budget());
    RETURN_IF_ERROR(guard.Visit(name, stream));
  }
  return base::Ok();
}

base::Status OpenZipFailure(zip_error_t* err) {
  base::Error cause = ZipError(err);
  zip_error_fini(err);
  return base::Fail(base::Wrap("opening zip", cause));
}

// Takes over `src` whatever happens.
base::Status WalkZipSource(zip_source_t* src, WalkGuard& guard) {
  zip_error_t err;
  zip_error_init(&err);
  ZipHandle za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    zip_source_free(src);
    return OpenZipFailure(&err);
  }
  zip_error_fini(&err);
  return WalkZipEntries(za.get(), guard);
}

base::Status WalkZipPath(const std::filesystem::path& path, WalkGuard& guard) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &err);
  if (src == nullptr) return OpenZipFailure(&err);
  zip_error_fini(&err);
  return WalkZipSource(src, guard);
}

base::Status WalkZipBytes(std::string_view bytes, WalkGuard& guard) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return OpenZipFailure(&err);
  zip_error_fini(&err);
  return WalkZipSource(src, guard);
}

// --- tar and gzip-compressed tar --------------------------------------------

// The tar side uses libarchive, which streams the archive (through its own
// gzip decoder, concatenated members included) and reports exactly how many
// uncompressed bytes the tar reader has consumed. Entry data is read by us,
// never skipped by libarchive, so that a hostile size field is stopped at the
// limit instead of being decompressed in full first.

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  // Some end-of-data paths of the decoders fail without a text of their own.
  return base::Error::New(text != nullptr ? text : "damaged or truncated archive data");
}

// Where the tar reader stands in the uncompressed stream (index 0 is the
// filter nearest the tar reader).
int64_t TarPosition(archive* a) { return archive_filter_bytes(a, 0); }

class TarEntryStream : public EntryStream {
 public:
  TarEntryStream(archive* a, ByteBudget& budget) : a_(a), budget_(budget) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (budget_.Exceeded()) return base::Fail(kErrTooLarge);
    if (buf.empty()) return 0;
    size_t want = budget_.Allowance(buf.size());
    la_ssize_t n = archive_read_data(a_, buf.data(), want);
    if (n < 0) return base::Fail(ArchiveError(a_));
    RETURN_IF_ERROR(budget_.Charge(static_cast<uint64_t>(n)));
    return static_cast<size_t>(n);
  }

 private:
  archive* a_;
  ByteBudget& budget_;
};

// Consumes what is left of the current entry's data under the byte limit.
base::Status DrainTarEntry(archive* a, ByteBudget& budget) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Fail(base::Wrap("reading tar", ArchiveError(a)));
    }
    // Bytes the callback left in libarchive's read buffer are not charged
    // here; the position checked at the next header accounts for them.
    RETURN_IF_ERROR(budget.Charge(size));
  }
}

bool IsTarRegularFile(archive_entry* entry) {
  // Hard links come back as regular files carrying a link target; their
  // content, if any, belongs to another entry.
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

base::Status WalkTarStream(archive* a, WalkGuard& guard) {
  ByteBudget& budget = guard.budget();
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    // Headers, extended headers and padding count as much as data does.
    if (!budget.ChargeUpTo(TarPosition(a))) return base::Fail(kErrTooLarge);
    if (rc == ARCHIVE_EOF) return base::Ok();
    // ARCHIVE_RETRY (a damaged header libarchive could skip) is a failure too.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::Fail(base::Wrap("reading tar", ArchiveError(a)));
    }

    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    RETURN_IF_ERROR(guard.Consider(name));
    if (IsTarRegularFile(entry) && (archive_entry_size(entry) > 0 || guard.visit_empty_files())) {
      TarEntryStream stream(a, budget);
      RETURN_IF_ERROR(guard.Visit(name, stream));
    }
    RETURN_IF_ERROR(DrainTarEntry(a, budget));
  }
}

// libarchive reads the file through these, so opening it is ours to report.
struct TarFile {
  int fd;
  std::vector<char> buf;
};

la_ssize_t TarFileRead(archive* a, void* opaque, const void** out) {
  auto* f = static_cast<TarFile*>(opaque);
  for (;;) {
    ssize_t n = ::read(f->fd, f->buf.data(), f->buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      archive_set_error(a, err, "read: %s", std::strerror(err));
      return -1;
    }
    *out = f->buf.data();
    return n;
  }
}

// A gzip stream starts with its magic and the deflate method; anything else
// is refused up front so that the failure reads as a gzip one.
base::Status CheckGzipHeader(std::string_view head) {
  if (head.size() < 10) return base::Fail("unexpected EOF");
  if (static_cast<unsigned char>(head[0]) != 0x1f || static_cast<unsigned char>(head[1]) != 0x8b ||
      head[2] != 8) {
    return base::Fail("gzip: invalid header");
  }
  return base::Ok();
}

ArchiveHandle NewTarReader(Format format) {
  ArchiveHandle a(archive_read_new());
  // Both forced rather than detected: the caller already chose the format,
  // and reading without bidding lets failures (a truncated gzip stream, a
  // damaged header) surface with their own texts.
  archive_read_set_format(a.get(), ARCHIVE_FORMAT_TAR);
  if (format == Format::kTarGz) archive_read_append_filter(a.get(), ARCHIVE_FILTER_GZIP);
  return a;
}

// Past our own gzip check, opening reads nothing of the tar stream itself.
base::Status OpenFailure(archive* a) {
  return base::Fail(base::Wrap("reading tar", ArchiveError(a)));
}

base::Status WalkTarPath(const std::filesystem::path& path, Format format, WalkGuard& guard) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    return base::Fail(base::Wrap("opening tar", base::ErrnoError("open " + path.string(), err)));
  }
  if (format == Format::kTarGz) {
    char head[10];
    ssize_t n;
    do {
      n = ::pread(fd.get(), head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::Wrap("opening gzip", base::ErrnoError("read", errno)));
    if (auto st = CheckGzipHeader(std::string_view(head, static_cast<size_t>(n))); !st) {
      return base::Fail(base::Wrap("opening gzip", st.error()));
    }
  }
  TarFile file{fd.get(), std::vector<char>(kReadChunk)};
  ArchiveHandle a = NewTarReader(format);
  if (archive_read_open(a.get(), &file, nullptr, TarFileRead, nullptr) != ARCHIVE_OK) {
    return OpenFailure(a.get());
  }
  return WalkTarStream(a.get(), guard);
}

base::Status WalkTarBytes(std::string_view bytes, Format format, WalkGuard& guard) {
  if (format == Format::kTarGz) {
    if (auto st = CheckGzipHeader(bytes.substr(0, 10)); !st) {
      return base::Fail(base::Wrap("opening gzip", st.error()));
    }
  }
  ArchiveHandle a = NewTarReader(format);
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return OpenFailure(a.get());
  }
  return WalkTarStream(a.get(), guard);
}

bool Supported(Format format) {
  return format == Format::kZip || format == Format::kTar || format == Format::kTarGz;
}

}  // namespace

bool IsSafeEntryPath(std::string_view name) {
  std::string p(name);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p[0] == '/') return false;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return false;
  }
  // Lexical cleaning as a relative path: only a ".." left over at the front
  // climbs above the root.
  int64_t depth = 0;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + start, end - start);
    if (seg == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Format DetectBytes(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
      ((at(2) == 3 && at(3) == 4) || (at(2) == 5 && at(3) == 6))) {
    return Format::kZip;
  }
  if (b.size() >= 2 && at(0) == 0x1f && at(1) == 0x8b) return Format::kTarGz;
  if (b.size() >= 262 && b.substr(257, 5) == "ustar") return Format::kTar;
  return Format::kNone;
}

base::Result<Format> DetectPathByMagic(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; only
  // a regular file (or a folder, whose read fails) can be an archive.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) return Format::kNone;
    return base::Fail(base::Wrapf(base::ErrnoError("open " + path.string(), err), "opening {}: {}",
                                  base::Quote(path.string())));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return Format::kNone;
  char head[kMagicLength];
  auto n = ReadFull(fd.get(), head);
  if (!n) return base::Fail(base::Wrapf(n.error(), "reading {}: {}", base::Quote(path.string())));
  return DetectBytes(std::string_view(head, *n));
}

base::Result<Format> DetectPath(const std::filesystem::path& path) {
  if (Format f = DetectByName(path); f != Format::kNone) return f;
  return DetectPathByMagic(path);
}

base::Status WalkPath(const std::filesystem::path& path, Format format, Limits limits,
                      const EntryFunc& visit) {
  if (!Supported(format)) return base::Fail("unsupported archive format");
  WalkGuard guard(limits, visit);
  if (format == Format::kZip) return WalkZipPath(path, guard);
  return WalkTarPath(path, format, guard);
}

base::Status WalkBytes(std::string_view bytes, Format format, Limits limits,
                       const EntryFunc& visit) {
  if (!Supported(format)) return base::Fail("unsupported archive format");
  WalkGuard guard(limits, visit);
  if (format == Format::kZip) return WalkZipBytes(bytes, guard);
  return WalkTarBytes(bytes, format, guard);
}

}  // namespace qb::materials
