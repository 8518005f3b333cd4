// RADAMSA_REPORT and RADAMSA_CRASHES: a radamsa -M metadata log (plain, gzip
// or archived) annotated with its record count, and the inputs that crashed
// the target (one file, or a zip or tar.gz of them) annotated with how many
// there are. Both store the file unchanged.
//
//   auto c = TRY(NewRadamsaCrashesCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "crashes.zip"));
//   res.material.annotations().at("quillbeam.material.radamsa.crashes.count");
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationRadamsaRecordsCount =
    "quillbeam.material.radamsa.report.records.count";
inline constexpr std::string_view kAnnotationRadamsaCrashesCount =
    "quillbeam.material.radamsa.crashes.count";

class RadamsaReportCrafter : public Craftable {
 public:
  RadamsaReportCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  // Content failures are "invalid radamsa -M metadata log: unexpected
  // material type: <reader's failure>", testable as both.
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

class RadamsaCrashesCrafter : public Craftable {
 public:
  RadamsaCrashesCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  // A damaged archive is one crash; an empty single file is refused.
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// "material type is not a radamsa report" for another kind.
base::Result<std::unique_ptr<RadamsaReportCrafter>> NewRadamsaReportCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

// "material type is not radamsa crashes" for another kind.
base::Result<std::unique_ptr<RadamsaCrashesCrafter>> NewRadamsaCrashesCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

namespace radamsa {
// Whether the file is a crash archive and how many crashes it holds.
struct CrashInspection {
  bool archive = false;
  int64_t count = 0;
};
base::Result<CrashInspection> InspectCrashesArchive(const std::filesystem::path& path);
}  // namespace radamsa

}  // namespace qb::materials
