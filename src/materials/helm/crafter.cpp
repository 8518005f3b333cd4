#include "materials/helm/crafter.h"

#include <archive.h>
#include <archive_entry.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <memory>

#include "base/files.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

// Chart files are small; a larger entry is not a chart's.
constexpr size_t kMaxChartFileBytes = 8 << 20;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Result<std::string> ReadEntry(archive* a) {
  std::string out;
  char buf[16384];
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) return base::Fail(archive_error_string(a) ? archive_error_string(a) : "read error");
    if (out.size() + size_t(n) > kMaxChartFileBytes) {
      return base::Failf("entry larger than {} bytes", kMaxChartFileBytes);
    }
    out.append(buf, size_t(n));
  }
}

}  // namespace

base::Status ValidateYamlFile(std::string_view text, bool allow_empty) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Wrap("failed to unmarshal YAML file", base::Error::New(e.what())));
  }
  if (docs.empty()) {
    if (allow_empty) return base::Ok();
    return base::Fail("EOF");
  }
  const YAML::Node& doc = docs.front();
  if (doc.IsNull()) return base::Ok();
  if (!doc.IsMap()) {
    const char* what = doc.IsSequence() ? "!!seq" : "!!str";
    return base::Fail(base::Wrap("failed to unmarshal YAML file",
                                 base::Errorf("yaml: unmarshal errors:\n  line {}: cannot "
                                              "unmarshal {} into map[string]interface {{}}",
                                              doc.Mark().line + 1, what)));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<HelmChartCrafter>> NewHelmChartCrafter(
    const ContractMaterial& material, const api::CASBackend& backend,
    std::shared_ptr<const oci::Keychain> keychain, const base::Logger& logger,
    const std::vector<OCIImageOption>& registry_opts) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::HELM_CHART) {
    return base::Fail("material type is not HELM_CHART format");
  }
  std::vector<OCIImageOption> opts = registry_opts;
  opts.push_back(WithArtifactTypeValidation(std::string(kHelmConfigType)));
  return std::make_unique<HelmChartCrafter>(
      CrafterCommon{logger, material}, backend,
      NewOCIImageCrafter(material, std::move(keychain), logger, opts));
}

base::Result<CraftResult> HelmChartCrafter::Craft(const Context& ctx, std::string_view value) {
  if (value.starts_with("oci://")) {
    common_.logger.Debug("retrieving Helm Chart info from OCI registry", {{"name", value}});
    return oci_crafter_->Craft(ctx, value.substr(6));
  }
  common_.logger.Debug("loading from local path", {{"name", value}});
  return CraftLocalHelmChart(ctx, std::string(value));
}

base::Result<CraftResult> HelmChartCrafter::CraftLocalHelmChart(const Context& ctx,
                                                                const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file)
    return base::Fail(base::Wrap("can't open the file", base::ErrnoError("open " + path, errno)));
  // The gzip member header (magic, deflate, flags, time, extra flags, OS)
  // decides whether this is a packaged chart at all; what follows is the
  // tar stream's business.
  unsigned char header[10] = {};
  const size_t got = std::fread(header, 1, sizeof header, file.get());
  if (got < sizeof header || header[0] != 0x1f || header[1] != 0x8b || header[2] != 8) {
    return base::Fail(base::Wrap("can't uncompress file, unexpected material type",
                                 base::Error::New(got == 0 ? "EOF" : "gzip: invalid header")));
  }
  std::rewind(file.get());

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_FILE(a.get(), file.get()) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    return base::Fail(
        base::Wrap("error reading tar file", base::Error::New(msg ? msg : "read error")));
  }
  bool chart = false, values = false;
  while (!(chart && values)) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* msg = archive_error_string(a.get());
      return base::Fail(
          base::Wrap("error reading tar file", base::Error::New(msg ? msg : "read error")));
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const bool is_chart = name.find("Chart.yaml") != std::string::npos;
    if (!is_chart && name.find("values.yaml") == std::string::npos) continue;
    auto text = ReadEntry(a.get());
    if (!text) return base::Fail(base::Wrap("error reading tar file", text.error()));
    if (is_chart) {
      if (auto st = ValidateYamlFile(*text, false); !st) {
        return base::Fail(base::Wrap("invalid Chart.yaml file", st.error()));
      }
      chart = true;
    } else {
      if (auto st = ValidateYamlFile(*text, true); !st) {
        return base::Fail(base::Wrap("invalid values.yaml file", st.error()));
      }
      values = true;
    }
  }
  if (!chart || !values) {
    return base::Fail("missing required files in the helm chart: Chart.yaml and values.yaml");
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  return res;
}

}  // namespace qb::materials
