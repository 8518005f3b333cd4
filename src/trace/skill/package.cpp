#include "trace/skill/package.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/files.h"
#include "base/gotext.h"
#include "base/utf8.h"
#include "trace/skill/copy.h"
#include "trace/skill/listing.h"
#include "trace/state/fsio.h"

namespace qb::trace::skill {

namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t AppendToString(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

base::Error ArchiveError(std::string_view op, archive* a) {
  const char* msg = archive_error_string(a);
  return base::Errorf("{}: {}", op, msg ? msg : "unknown archive failure");
}

// Writes tar entries into a gzip stream held in memory.
class ArchiveWriter {
 public:
  base::Status Open(std::string* out) {
    a_.reset(archive_write_new());
    if (!a_) return base::Fail("write skill archive: out of memory");
    if (archive_write_set_format_pax(a_.get()) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a_.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(a_.get(), "gzip", "compression-level", "9") != ARCHIVE_OK ||
        // No time in the gzip header: the same files give the same package.
        archive_write_set_filter_option(a_.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        // The gzip stream ends the file: libarchive would pad its last
        // block with zeros, which strict readers take for a damaged member.
        archive_write_set_bytes_in_last_block(a_.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(a_.get(), out, nullptr, AppendToString, nullptr, nullptr) != ARCHIVE_OK)
      return base::Fail(ArchiveError("write skill archive", a_.get()));
    return base::Ok();
  }

  base::Status Add(const std::string& rel, bool executable, std::string_view data) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), rel.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), executable ? 0755 : 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e.get(), 0, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK)
      return base::Fail(ArchiveError("write skill archive", a_.get()));
    size_t off = 0;
    while (off < data.size()) {
      la_ssize_t n = archive_write_data(a_.get(), data.data() + off, data.size() - off);
      if (n <= 0) return base::Fail(ArchiveError("write skill archive", a_.get()));
      off += static_cast<size_t>(n);
    }
    return base::Ok();
  }

  base::Status Close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK)
      return base::Fail(ArchiveError("close skill archive", a_.get()));
    return base::Ok();
  }

 private:
  std::unique_ptr<archive, ArchiveFree> a_;
};

std::optional<Package> LoadPackage(const fs::path& dir) {
  auto md = state::ReadNoFollow(dir / "SKILL.md");
  if (!md) return std::nullopt;
  if (state::TypeOf(dir / "oversize") == state::EntryType::kFile)
    return Package{.skill_md = std::move(*md), .archive = std::nullopt, .truncated = true};
  auto tgz = state::ReadNoFollow(dir / "package.tar.gz");
  if (!tgz) return std::nullopt;
  return Package{.skill_md = std::move(*md), .archive = std::move(*tgz), .truncated = false};
}

// Best effort: a package that is not stored is built again next time.
// "SKILL.md" goes last, so a store cut short never reads as complete.
void StorePackage(const fs::path& copy_dir, const Package& pkg) {
  if (!state::MakeDirs(copy_dir, "package", 0700)) return;
  fs::path dir = copy_dir / "package";
  if (pkg.truncated) {
    if (!state::WriteAtomic(dir / "oversize", "")) return;
  } else if (!state::WriteAtomic(dir / "package.tar.gz", *pkg.archive)) {
    return;
  }
  (void)state::WriteAtomic(dir / "SKILL.md", pkg.skill_md);
}

}  // namespace

base::Result<Package> MakePackage(const fs::path& copy_dir, const ScanFunc& scan) {
  auto info = Load(copy_dir);
  if (!info) return base::Fail(base::Wrap("read skill copy", info.error()));
  if (auto cached = LoadPackage(copy_dir / "package")) return std::move(*cached);

  Listing listing = TRY(ListFiles(copy_dir / "files"));
  Package pkg;
  pkg.truncated = info->truncated;
  std::string archive_bytes;
  // Grown by doubling the buffer would be copied and faulted in again and again.
  archive_bytes.reserve(static_cast<size_t>(kPackageCap) + (1 << 20));
  ArchiveWriter writer;
  if (!pkg.truncated) TRY(writer.Open(&archive_bytes));
  for (const File& f : listing.files) {
    // Past the cap only "SKILL.md" still matters.
    if (pkg.truncated && f.rel != "SKILL.md") continue;
    auto raw = base::ReadFile(f.path);
    if (!raw)
      return base::Fail(base::Wrapf(raw.error(), "read skill file {}: {}", base::Quote(f.rel)));
    std::string data = std::move(*raw);
    if (base::IsValidUtf8(data)) {
      auto scanned = scan(data);
      if (!scanned)
        return base::Fail(
            base::Wrapf(scanned.error(), "scanning {} for secrets: {}", base::Quote(f.rel)));
      data = std::move(*scanned);
    }
    if (!pkg.truncated) {
      TRY(writer.Add(f.rel, f.executable, data));
      if (static_cast<int64_t>(archive_bytes.size()) > kPackageCap) pkg.truncated = true;
    }
    if (f.rel == "SKILL.md") pkg.skill_md = std::move(data);
  }
  if (!info->truncated) {
    TRY(writer.Close());
    if (static_cast<int64_t>(archive_bytes.size()) > kPackageCap) pkg.truncated = true;
  }
  if (!pkg.truncated) pkg.archive = std::move(archive_bytes);
  StorePackage(copy_dir, pkg);
  return pkg;
}

}  // namespace qb::trace::skill
