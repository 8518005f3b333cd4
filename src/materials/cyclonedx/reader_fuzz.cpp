// Decodes arbitrary bytes as a CycloneDX bill: parse, identifying members,
// metadata, and the 1.6 schema. Nothing may crash or hang. Bytes the
// one-parse reader takes the document reader takes too, and the schema
// gives both trees the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jsonschema/jsonschema.h"
#include "materials/cyclonedx/reader.h"
#include "materials/readers/json_value.h"
#include "materials/schemavalidators/schemavalidators.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = qb::materials::ReadJSONValue(text);
  auto doc = jsonschema::Document::Parse(text);
  if (value && !doc) std::abort();
  if (!doc) return 0;
  const jsonschema::Instance root = (*doc)->Root();
  (void)qb::materials::cyclonedx::DecodeRequired(root);
  (void)qb::materials::cyclonedx::DecodeMetadata(root);
  (void)qb::materials::cyclonedx::HasVulnerabilities(root);
  const bool valid = qb::materials::schemavalidators::ValidateCycloneDX(root, "").has_value();
  if (value) {
    const jsonschema::Instance view = qb::materials::InstanceOf(*value);
    (void)qb::materials::cyclonedx::DecodeRequired(view);
    (void)qb::materials::cyclonedx::DecodeMetadata(view);
    if (qb::materials::schemavalidators::ValidateCycloneDX(view, "").has_value() != valid) {
      std::abort();
    }
  }
  return 0;
}
