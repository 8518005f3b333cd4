// Fuzzes the document reader: every format path over the same bytes. Any
// input must give a value or an error, never a crash, a hang or a runaway
// allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/document.h"
#include "attestation/v1/crafting_state.pb.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (std::string_view format : {qb::api::kRawFormatYAML, qb::api::kRawFormatJSON}) {
    workflowcontract::v1::CraftingSchemaV2 contract;
    (void)qb::api::FromRaw(raw, format, &contract, true);
    workflowcontract::v1::PolicyGroup group;
    (void)qb::api::FromRaw(raw, format, &group, false);
    // Free-form Struct fields expand aliases, so they get their own pass.
    ::attestation::v1::ResourceDescriptor rd;
    (void)qb::api::FromRaw(raw, format, &rd, false);
  }
  (void)qb::api::IdentifyFormat(raw);
  (void)qb::api::LoadJSONBytes(raw, ".yaml");
  return 0;
}
