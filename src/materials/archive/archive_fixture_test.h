// Test support: archives and gzip streams written in memory with libarchive
// and zlib, for the readers of archived reports.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace qb::materials::testing {

struct ArchiveEntry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;  // AE_IFDIR or AE_IFLNK for folders and links
};

inline la_ssize_t AppendToString(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return la_ssize_t(n);
}

// `format` is ARCHIVE_FORMAT_ZIP or ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
// `gzip` compresses the whole archive.
inline std::string MakeArchive(const std::vector<ArchiveEntry>& entries, int format,
                               bool gzip = false) {
  std::string out;
  archive* w = archive_write_new();
  archive_write_set_format(w, format);
  if (gzip) archive_write_add_filter_gzip(w);
  archive_write_set_bytes_in_last_block(w, 1);
  archive_write_open(w, &out, nullptr, AppendToString, nullptr);
  for (const auto& f : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_filetype(e, f.type);
    archive_entry_set_perm(e, 0644);
    if (f.type == AE_IFLNK) {
      archive_entry_set_symlink(e, f.content.c_str());
      archive_entry_set_size(e, 0);
      archive_write_header(w, e);
    } else {
      archive_entry_set_size(e, la_int64_t(f.type == AE_IFREG ? f.content.size() : 0));
      archive_write_header(w, e);
      if (f.type == AE_IFREG) archive_write_data(w, f.content.data(), f.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

inline std::string Zip(const std::vector<ArchiveEntry>& entries) {
  return MakeArchive(entries, ARCHIVE_FORMAT_ZIP);
}
inline std::string Tar(const std::vector<ArchiveEntry>& entries) {
  return MakeArchive(entries, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);
}
inline std::string TarGz(const std::vector<ArchiveEntry>& entries) {
  return MakeArchive(entries, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, true);
}

// One gzip member holding `bytes`.
inline std::string Gzip(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace qb::materials::testing
