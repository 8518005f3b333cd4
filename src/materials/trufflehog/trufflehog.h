// TruffleHog findings: one JSON array of findings or one JSON object per
// finding (JSON lines), told apart by the first byte that is not white
// space. The TRUFFLEHOG_JSON crafter stores the report as it is.
//
//   auto findings = TRY(trufflehog::Parse(bytes));
//   base::Json for_policies = trufflehog::FindingsJSON(findings);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

namespace trufflehog {

struct Finding {
  std::string source_metadata_data;  // "SourceMetadata"."Data" as compact JSON; "" when absent
  int64_t source_id = 0;
  int64_t source_type = 0;
  std::string source_name;
  int64_t detector_type = 0;
  std::string detector_name;
  std::string decoder_name;
  bool verified = false;
  std::string raw;
  std::string redacted;
};

// Never a partial list: a failure drops what was read.
base::Result<std::vector<Finding>> Parse(std::string_view bytes);

// The findings as policies see them, members in a fixed order.
base::Json FindingsJSON(const std::vector<Finding>& findings);

}  // namespace trufflehog

class TrufflehogCrafter : public Craftable {
 public:
  TrufflehogCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// Refuses another kind with "material type is not a TruffleHog report".
base::Result<std::unique_ptr<TrufflehogCrafter>> NewTrufflehogCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
