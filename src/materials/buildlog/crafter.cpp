#include "materials/buildlog/crafter.h"

#include "materials/buildlog/buildlog.h"
#include "materials/upload.h"

namespace qb::materials {

base::Result<std::unique_ptr<MSBuildLogCrafter>> NewMSBuildLogCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::MSBUILD_LOG) {
    return base::Fail("material type is not a build log");
  }
  return std::make_unique<MSBuildLogCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> MSBuildLogCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::filesystem::path path(path_view);
  auto report = buildlog::ParseFile(path);
  if (!report) {
    if (base::Is(report.error(), buildlog::kErrNoBuildLog)) {
      return base::Fail(
          base::Wrap("input does not look like a build log", kErrUnexpectedMaterialType));
    }
    return base::Fail(report.error());
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  auto& ann = *res.material.mutable_annotations();
  ann[std::string(kAnnotationToolName)] = report->tool.name;
  if (!report->tool.version.empty()) {
    ann[std::string(kAnnotationToolVersion)] = report->tool.version;
  }
  std::vector<Tool> tools;
  for (const auto& log : report->logs) {
    Tool t{log.tool.name, log.tool.version};
    bool seen = std::any_of(tools.begin(), tools.end(), [&](const Tool& x) {
      return x.name == t.name && x.version == t.version;
    });
    if (!seen) tools.push_back(std::move(t));
  }
  SetToolsAnnotation(res.material, tools);
  ann[std::string(kAnnotationMSBuildLogsCount)] = std::to_string(report->logs.size());
  ann[std::string(kAnnotationMSBuildWarningsCount)] = std::to_string(report->summary.warnings);
  ann[std::string(kAnnotationMSBuildErrorsCount)] = std::to_string(report->summary.errors);
  return res;
}

}  // namespace qb::materials
