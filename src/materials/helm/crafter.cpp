#include "materials/helm/crafter.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "base/files.h"
#include "materials/readers/byte_streams.h"
#include "materials/upload.h"
#include "yamlevents/yaml_events.h"

namespace qb::materials {
namespace {

// Chart files are small; a larger entry is not a chart's.
constexpr size_t kMaxChartFileBytes = 8 << 20;
// Collections nested deeper than this are refused: a deep flow value costs
// the parser the square of its depth (8 MB nested 1,000 deep would take half
// a minute), and no chart nests its values anywhere near as deep.
constexpr size_t kMaxChartDepth = 100;

// The add command's archive limits.
constexpr Limits kHelmArchiveLimits{.max_entries = 10000, .max_total_size = int64_t(1) << 30};

// Only the first node of the first document is judged; the rest of the
// stream is parsed as events and never built as a tree, so neither a large
// flow mapping nor an alias bomb costs memory.
class RootKind : public YAML::EventHandler {
 public:
  enum class Kind { kNone, kNull, kMap, kSequence, kScalar };

  Kind kind() const { return kind_; }
  int line() const { return line_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { Node(m, Kind::kNull); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { Node(m, Kind::kScalar); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Node(m, Kind::kScalar);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Node(m, Kind::kSequence);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Node(m, Kind::kMap);
  }
  void OnMapEnd() override {}

 private:
  void Node(const YAML::Mark& m, Kind k) {
    if (kind_ != Kind::kNone) return;
    kind_ = k;
    line_ = m.line;
  }
  Kind kind_ = Kind::kNone;
  int line_ = 0;
};

}  // namespace

base::Status ValidateYamlFile(std::string_view text, bool allow_empty) {
  RootKind root;
  if (auto read = yamlevents::Read(text, root, {.max_depth = kMaxChartDepth}); !read) {
    return base::Fail(base::Wrap("failed to unmarshal YAML file", read.error()));
  }
  using Kind = RootKind::Kind;
  if (root.kind() == Kind::kNone) {
    if (allow_empty) return base::Ok();
    return base::Fail("EOF");
  }
  if (root.kind() == Kind::kNull || root.kind() == Kind::kMap) return base::Ok();
  // In the user's words, not the type of a reader's variable.
  const char* what = root.kind() == Kind::kSequence ? "a list" : "a single value";
  return base::Fail(base::Wrap(
      "failed to unmarshal YAML file",
      base::Errorf("line {}: the file holds {} where a mapping of keys to values is wanted",
                   root.line() + 1, what)));
}

base::Status CheckHelmChartArchive(const std::string& path, Limits limits) {
  bool chart = false, values = false;
  std::optional<base::Error> invalid;
  // An empty values.yaml is a chart's values.yaml all the same.
  limits.visit_empty_files = true;
  auto walked = WalkPath(path, Format::kTarGz, limits,
                         [&](std::string_view name, EntryStream& in) -> base::Status {
                           // Entries after the two files are still walked, so that a name
                           // climbing out of the chart is refused wherever it stands.
                           if (invalid || (chart && values)) return base::Ok();
                           const bool is_chart = name.find("Chart.yaml") != std::string_view::npos;
                           if (!is_chart && name.find("values.yaml") == std::string_view::npos)
                             return base::Ok();
                           std::string text = TRY(ReadAtMost(in, kMaxChartFileBytes));
                           if (text.size() > kMaxChartFileBytes) {
                             return base::Failf("entry larger than {} bytes", kMaxChartFileBytes);
                           }
                           if (is_chart) {
                             if (auto st = ValidateYamlFile(text, false); !st) {
                               invalid = base::Wrap("invalid Chart.yaml file", st.error());
                             }
                             chart = true;
                           } else {
                             if (auto st = ValidateYamlFile(text, true); !st) {
                               invalid = base::Wrap("invalid values.yaml file", st.error());
                             }
                             values = true;
                           }
                           return base::Ok();
                         });
  if (!walked) return base::Fail(base::Wrap("error reading tar file", walked.error()));
  if (invalid) return base::Fail(*invalid);
  if (!chart || !values) {
    return base::Fail("missing required files in the helm chart: Chart.yaml and values.yaml");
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
  {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
      return base::Fail(base::Wrap("can't open the file", base::ErrnoError("open " + path, errno)));
    }
    // The gzip member header (magic, deflate, flags, time, extra flags, OS)
    // decides whether this is a packaged chart at all; what follows is the
    // tar stream's business.
    unsigned char header[10] = {};
    const size_t got = std::fread(header, 1, sizeof header, file.get());
    if (got < sizeof header || header[0] != 0x1f || header[1] != 0x8b || header[2] != 8) {
      return base::Fail(base::Wrap("can't uncompress file, unexpected material type",
                                   base::Error::New(got == 0 ? "EOF" : "gzip: invalid header")));
    }
  }
  TRY(CheckHelmChartArchive(path, kHelmArchiveLimits));
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  return res;
}

}  // namespace qb::materials
