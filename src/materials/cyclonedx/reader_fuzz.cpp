// Decodes arbitrary bytes as a CycloneDX bill: parse, identifying members,
// metadata, and the 1.6 schema. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "jsonschema/jsonschema.h"
#include "materials/cyclonedx/reader.h"
#include "materials/schemavalidators/schemavalidators.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = jsonschema::Document::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const jsonschema::Instance root = (*doc)->Root();
  (void)qb::materials::cyclonedx::DecodeRequired(root);
  (void)qb::materials::cyclonedx::DecodeMetadata(root);
  (void)qb::materials::cyclonedx::HasVulnerabilities(root);
  (void)qb::materials::schemavalidators::ValidateCycloneDX(root, "");
  return 0;
}
