#include "materials/runnercontext/crafter.h"

#include <fmt/core.h>

#include "base/files.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "materials/upload.h"

namespace qb::materials {
namespace {

base::Error NotRunnerContext(const base::Error& cause) {
  return RefusedAsNotOfKind("invalid Quillbeam runner context file", cause);
}

}  // namespace

base::Result<std::unique_ptr<RunnerContextCrafter>> NewRunnerContextCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::QUILLBEAM_RUNNER_CONTEXT) {
    return base::Fail("material type is not Quillbeam runner context");
  }
  return std::make_unique<RunnerContextCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> RunnerContextCrafter::Craft(const Context& ctx, std::string_view path) {
  const base::Logger& log = common_.logger;
  auto bytes = base::ReadFile(std::string(path));
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  auto doc = jsonschema::Document::Parse(std::move(*bytes));
  if (!doc) {
    log.Debug("error decoding file", {{"error", doc.error()}});
    return base::Fail(NotRunnerContext(doc.error()));
  }
  if (auto valid = schemavalidators::ValidateQuillbeamRunnerContext((*doc)->Root(), ""); !valid) {
    log.Debug(fmt::format("error decoding file: {}", valid.error().Message()));
    return base::Fail(NotRunnerContext(valid.error()));
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), log));
  return res;
}

}  // namespace qb::materials
