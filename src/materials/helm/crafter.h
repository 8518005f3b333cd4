// HELM_CHART: "oci://<reference>" of a chart in a registry (recorded like a
// container image, which must carry the Helm configuration type), or the
// path of a packaged chart (.tgz holding Chart.yaml and values.yaml), which
// is checked and stored through the upload step.
//
//   auto c = TRY(NewHelmChartCrafter(material, backend, keychain, logger));
//   auto res = TRY(c->Craft(ctx, "oci://ghcr.io/org/charts/app:1.2.0"));
#pragma once

#include <memory>

#include "api/casclient.h"
#include "materials/archive/archive_reader.h"
#include "materials/crafter.h"
#include "materials/crafter_common.h"
#include "materials/oci/crafter.h"

namespace qb::materials {

inline constexpr std::string_view kHelmConfigType = "application/vnd.cncf.helm.config.v1+json";

class HelmChartCrafter : public Craftable {
 public:
  HelmChartCrafter(CrafterCommon common, api::CASBackend backend,
                   std::unique_ptr<OCIImageCrafter> oci_crafter)
      : common_(std::move(common)),
        backend_(std::move(backend)),
        oci_crafter_(std::move(oci_crafter)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view value) override;

 private:
  base::Result<CraftResult> CraftLocalHelmChart(const Context& ctx, const std::string& path);

  CrafterCommon common_;
  api::CASBackend backend_;
  std::unique_ptr<OCIImageCrafter> oci_crafter_;
};

// Refuses another kind with "material type is not HELM_CHART format".
base::Result<std::unique_ptr<HelmChartCrafter>> NewHelmChartCrafter(
    const ContractMaterial& material, const api::CASBackend& backend,
    std::shared_ptr<const oci::Keychain> keychain, const base::Logger& logger,
    const std::vector<OCIImageOption>& registry_opts = {});

// Decodes the first YAML document as a map with text keys; a document that
// is only null passes, no document at all passes only with `allow_empty`.
base::Status ValidateYamlFile(std::string_view text, bool allow_empty);

// Walks a packaged chart with the archive reader's rules (every entry name
// confined to the chart, `limits` on entries and on uncompressed bytes, the
// gzip stream's included) and checks its Chart.yaml and values.yaml.
base::Status CheckHelmChartArchive(const std::string& path, Limits limits);

}  // namespace qb::materials
