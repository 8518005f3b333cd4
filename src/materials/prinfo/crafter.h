// QUILLBEAM_PR_INFO: the pull-request information document of the
// attestation crafter, checked in its normalised form against PR-info
// schema 1.3 and stored through the upload step.
//
//   auto c = TRY(NewQuillbeamPRInfoCrafter(material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "pr-info.json"));
#pragma once

#include <memory>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

class QuillbeamPRInfoCrafter : public Craftable {
 public:
  QuillbeamPRInfoCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not quillbeam_pr_info".
base::Result<std::unique_ptr<QuillbeamPRInfoCrafter>> NewQuillbeamPRInfoCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
