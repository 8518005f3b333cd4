// MSBUILD_LOG: a file in which the build-log reader finds at least one build
// log (binary, console text, VCBuild HTML, or an archive of them), stored
// unchanged and annotated with the tools, the number of logs and the
// distinct warnings and errors.
//
//   auto c = TRY(NewMSBuildLogCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "msbuild.binlog"));
#pragma once

#include <memory>
#include <string_view>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationMSBuildLogsCount =
    "quillbeam.material.msbuild_log.logs.count";
inline constexpr std::string_view kAnnotationMSBuildWarningsCount =
    "quillbeam.material.msbuild_log.warnings.count";
inline constexpr std::string_view kAnnotationMSBuildErrorsCount =
    "quillbeam.material.msbuild_log.errors.count";

class MSBuildLogCrafter : public Craftable {
 public:
  MSBuildLogCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  // A file without any build log: "input does not look like a build log:
  // unexpected material type"; reader failures keep their own text.
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// "material type is not a build log" for another kind.
base::Result<std::unique_ptr<MSBuildLogCrafter>> NewMSBuildLogCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
