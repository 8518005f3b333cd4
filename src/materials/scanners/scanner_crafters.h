// Security scanner reports (Gitleaks, Black Duck SCA, twistcli,
// detect-secrets, Oversecured): each crafter reads only the members that
// prove its kind, refuses anything else as another kind, and stores the
// file as it is.
//
//   auto c = TRY(NewScannerCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "gitleaks.json"));
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "materials/craft.h"
#include "materials/crafter_common.h"
#include "materials/upload.h"

namespace qb::materials {

// What a report proves: its annotations, or the refusal.
struct ScannerCheck {
  std::vector<std::pair<std::string_view, std::string>> annotations;
};

// The check of `kind` on a report's bytes (no file access), for the crafter
// and the fuzz target.
base::Result<ScannerCheck> CheckScannerReport(MaterialKind kind, std::string_view bytes,
                                              const base::Logger& logger);

class ScannerCrafter : public Craftable {
 public:
  ScannerCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// For GITLEAKS_JSON, BLACKDUCK_SCA_JSON, TWISTCLI_SCAN_JSON,
// YELP_DETECT_SECRETS_BASELINE and OVERSECURED_JSON; another kind is refused
// with that kind's message.
base::Result<std::unique_ptr<ScannerCrafter>> NewScannerCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger);

}  // namespace qb::materials
