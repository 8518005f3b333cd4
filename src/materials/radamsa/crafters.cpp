#include "materials/radamsa/crafters.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/files.h"
#include "materials/radamsa/radamsa.h"
#include "materials/upload.h"

namespace qb::materials {

namespace {

using ContractMaterialKind = workflowcontract::v1::CraftingSchema::Material;

base::Result<std::string> ReadMagic(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  char buf[4];
  in.read(buf, sizeof buf);
  if (in.bad()) return base::Fail(base::ErrnoError("read " + path.string(), errno));
  return std::string(buf, static_cast<size_t>(in.gcount()));
}

// Entries that are not folders; nullopt when libzip cannot open the file.
std::optional<int64_t> CountZipEntries(const std::filesystem::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return std::nullopt;
  int64_t count = 0;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    size_t len = std::strlen(name);
    if (len > 0 && name[len - 1] == '/') continue;
    ++count;
  }
  zip_discard(za);
  return count;
}

// Regular files of a gzip-compressed tar; nullopt unless the archive ends
// cleanly.
std::optional<int64_t> CountTarGzEntries(const std::filesystem::path& path) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_empty(a);
  std::optional<int64_t> out;
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) == ARCHIVE_OK &&
      archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP) {
    int64_t count = 0;
    struct archive_entry* e = nullptr;
    for (;;) {
      int rc = archive_read_next_header(a, &e);
      if (rc == ARCHIVE_EOF) {
        out = count;
        break;
      }
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) break;
      if (archive_entry_filetype(e) == AE_IFREG) ++count;
      // Entries are only counted; skipping still checks the gzip data.
      if (archive_read_data_skip(a) != ARCHIVE_OK) break;
    }
  }
  archive_read_free(a);
  return out;
}

}  // namespace

namespace radamsa {

base::Result<CrashInspection> InspectCrashesArchive(const std::filesystem::path& path) {
  std::string magic = TRY(ReadMagic(path));
  auto starts = [&](std::string_view sig) { return magic.size() >= 4 && magic.starts_with(sig); };
  if (starts(std::string_view("PK\x03\x04", 4)) || starts(std::string_view("PK\x05\x06", 4)) ||
      starts(std::string_view("PK\x07\x08", 4))) {
    if (auto n = CountZipEntries(path)) return CrashInspection{true, *n};
    return CrashInspection{};
  }
  if (magic.size() >= 2 && magic[0] == '\x1f' && magic[1] == '\x8b') {
    if (auto n = CountTarGzEntries(path)) return CrashInspection{true, *n};
  }
  return CrashInspection{};
}

}  // namespace radamsa

base::Result<std::unique_ptr<RadamsaReportCrafter>> NewRadamsaReportCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != ContractMaterialKind::RADAMSA_REPORT) {
    return base::Fail("material type is not a radamsa report");
  }
  return std::make_unique<RadamsaReportCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<std::unique_ptr<RadamsaCrashesCrafter>> NewRadamsaCrashesCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != ContractMaterialKind::RADAMSA_CRASHES) {
    return base::Fail("material type is not radamsa crashes");
  }
  return std::make_unique<RadamsaCrashesCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> RadamsaReportCrafter::Craft(const Context& ctx,
                                                      std::string_view path_view) {
  const std::filesystem::path path(path_view);
  auto count = radamsa::InspectReport(path);
  if (!count) {
    if (!base::Is(count.error(), radamsa::kErrInvalidReport)) return base::Fail(count.error());
    return base::Fail(
        base::Wrap("invalid radamsa -M metadata log",
                   base::Error::Join({kErrUnexpectedMaterialType, count.error()}, ": ")));
  }
  common_.logger.Debug("radamsa -M log with " + std::to_string(*count) + " records");
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  auto& ann = *res.material.mutable_annotations();
  ann[std::string(kAnnotationToolName)] = "radamsa";
  ann[std::string(kAnnotationRadamsaRecordsCount)] = std::to_string(*count);
  return res;
}

base::Result<CraftResult> RadamsaCrashesCrafter::Craft(const Context& ctx,
                                                       std::string_view path_view) {
  const std::filesystem::path path(path_view);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    return base::Fail(
        base::Wrap("can't open the file", base::Error::New(path.string() + ": " + ec.message())));
  }
  auto inspected = radamsa::InspectCrashesArchive(path);
  if (!inspected) return base::Fail(base::Wrap("reading crashes archive", inspected.error()));
  int64_t count = inspected->count;
  if (!inspected->archive) {
    if (size == 0) {
      return base::Fail(
          base::Error::WithCause(kErrUnexpectedMaterialType.Message() + ": crash file is empty",
                                 kErrUnexpectedMaterialType));
    }
    count = 1;
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  auto& ann = *res.material.mutable_annotations();
  ann[std::string(kAnnotationToolName)] = "radamsa";
  ann[std::string(kAnnotationRadamsaCrashesCount)] = std::to_string(count);
  return res;
}

}  // namespace qb::materials
