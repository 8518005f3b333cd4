#include <zip.h>

#include <memory>
#include <optional>

#include "materials/archive/archive_reader.h"
#include "materials/readers/report_json.h"
#include "materials/scanners/scanner_crafters.h"

namespace qb::materials {

namespace {

constexpr std::string_view kReportName = "report_json.json";
// The add command's archive limits.
constexpr Limits kZAPLimits{.max_entries = 10000, .max_total_size = int64_t(1) << 30};

const base::Error kErrFound = base::Error::New("report entry read");

std::string_view EntryBaseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Whether the first non-folder entry named report_json.json, in directory
// order, declares content. The archive reader hands over only entries with
// content, so an empty first report would otherwise let a later one stand in.
base::Error ReportTooLarge(int64_t max) {
  return base::Errorf("the ZAP report entry is larger than the limit of {} MiB", max >> 20);
}

// The declared size is checked here, before anything is inflated; the read
// checks the bytes themselves.
base::Result<bool> FirstReportHasContent(const std::string& path, int64_t max_report) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    base::Error e = base::Error::New(zip_error_strerror(&err));
    zip_error_fini(&err);
    return base::Fail(base::Wrap("can't open the zip file", e));
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count > kZAPLimits.max_entries) {
    return base::Fail(base::Wrap("can't open the zip file", kErrTooManyEntries));
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    std::string_view name(raw);
    if (name.ends_with('/') || EntryBaseName(name) != kReportName) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), zip_uint64_t(i), 0, &st) != 0) {
      return base::Fail(
          base::Wrap("can't open the file", base::Error::New(zip_strerror(za.get()))));
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > uint64_t(max_report)) {
      return base::Fail(base::Wrap("can't read the file", ReportTooLarge(max_report)));
    }
    return (st.valid & ZIP_STAT_SIZE) && st.size > 0;
  }
  return false;
}

// The bytes of the first entry named report_json.json that the walk hands
// over (the walker skips empty entries); empty when there is none.
template <class Walk>
base::Result<std::string> FirstReport(Walk&& walk, int64_t max_report = kMaxZAPReportBytes) {
  std::string report;
  std::optional<base::Error> read_failure;
  auto walked = walk([&](std::string_view name, EntryStream& in) -> base::Status {
    if (EntryBaseName(name) != kReportName) return base::Ok();
    char buf[64 * 1024];
    for (;;) {
      auto n = in.Read(buf);
      if (!n) {
        read_failure = n.error();
        break;
      }
      if (*n == 0) break;
      if (int64_t(report.size() + *n) > max_report) {
        read_failure = ReportTooLarge(max_report);
        break;
      }
      report.append(buf, *n);
    }
    return base::Fail(kErrFound);  // later reports are not looked at
  });
  if (read_failure) return base::Fail(base::Wrap("can't read the file", *read_failure));
  if (!walked && !base::Is(walked.error(), kErrFound)) {
    return base::Fail(base::Wrap("can't open the file", walked.error()));
  }
  return report;
}

}  // namespace

base::Status CheckZAPReport(std::string_view entry) {
  auto doc = ParseReport(entry);
  auto program = [&]() -> base::Result<std::optional<std::string>> {
    if (!doc) return base::Fail(doc.error());
    TRY(WantObject(*doc, "report"));
    return TextMember(*doc, "@programName");
  }();
  if (!program || program->value_or("") != "ZAP") {
    return base::Fail(base::Wrap("invalid ZAP report file", kErrUnexpectedMaterialType));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<ZAPCrafter>> NewZAPCrafter(const ContractMaterial& material,
                                                        const api::CASBackend& backend,
                                                        const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::ZAP_DAST_ZIP) {
    return base::Fail("material type is not zap dast zip file");
  }
  return std::make_unique<ZAPCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> ZAPCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  const auto missing = [] {
    return base::Fail(
        base::Wrap("zip file does not contain the ZAP report", kErrUnexpectedMaterialType));
  };
  if (!TRY(FirstReportHasContent(path, max_report_))) return missing();

  std::string report = TRY(FirstReport(
      [&](const EntryFunc& visit) { return WalkPath(path, Format::kZip, kZAPLimits, visit); },
      max_report_));
  if (report.empty()) return missing();
  TRY(CheckZAPReport(report));

  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  return res;
}

base::Result<std::string> ZAPReport(std::string_view zip) {
  std::string report = TRY(FirstReport(
      [&](const EntryFunc& visit) { return WalkBytes(zip, Format::kZip, kZAPLimits, visit); }));
  if (report.empty()) {
    return base::Fail(
        base::Wrap("zip file does not contain the ZAP report", kErrUnexpectedMaterialType));
  }
  TRY(CheckZAPReport(report));
  return report;
}

}  // namespace qb::materials
