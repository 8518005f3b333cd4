// QUILLBEAM_RUNNER_CONTEXT: the document of `gather-runner-context`
// (repository protection settings of the runner's platform), checked
// against the runner-context schema and stored through the upload step.
//
//   auto c = TRY(NewRunnerContextCrafter(material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "runner-context.json"));
#pragma once

#include <memory>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class RunnerContextCrafter : public Craftable {
 public:
  RunnerContextCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not Quillbeam runner context".
base::Result<std::unique_ptr<RunnerContextCrafter>> NewRunnerContextCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
