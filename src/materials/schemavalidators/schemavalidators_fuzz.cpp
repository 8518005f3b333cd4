// Decodes arbitrary bytes as JSON and validates them against every family.
// Nothing may crash or hang; the first byte picks the family so that the
// mutations of one seed stay with its schema.
#include <cstddef>
#include <cstdint>
#include <string>

#include "jsonschema/jsonschema.h"
#include "materials/schemavalidators/schemavalidators.h"

namespace sv = qb::materials::schemavalidators;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto doc =
      jsonschema::Document::Parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!doc) return 0;
  const jsonschema::Instance root = (*doc)->Root();
  switch (data[0] % 9) {
    case 0:
      (void)sv::ValidateCycloneDX(root, "");
      break;
    case 1:
      (void)sv::ValidateCSAF(root);
      break;
    case 2:
      (void)sv::ValidateQuillbeamRunnerContext(root, "");
      break;
    case 3:
      (void)sv::ValidateAIAgentConfig(root, "");
      break;
    case 4:
      (void)sv::ValidateAICodingSession(root, "");
      break;
    case 5:
      (void)sv::ValidateSecurityContext(root, "");
      break;
    case 6:
      (void)sv::ValidateOSSFScorecard(root, "");
      break;
    case 7:
      (void)sv::ValidateOpenAPI(root);
      break;
    default:
      (void)sv::ValidateAsyncAPI(root);
      break;
  }
  return 0;
}
