// Reads arbitrary bytes as an evidence envelope, from the text and from the
// value read for the policies. Nothing may crash or hang, and where the
// value gives an envelope the text gives the same one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "materials/evidence/envelope.h"
#include "materials/readers/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::materials;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = ParseEvidenceEnvelope(text);
  auto value = ReadJSONValue(text);
  if (!value) return 0;
  auto from_value = EnvelopeOfValue(*value);
  if (!from_value) return 0;
  if (!from_text || from_text->evidence_id != from_value->evidence_id ||
      from_text->id != from_value->id || from_text->schema != from_value->schema ||
      from_text->has_data != from_value->has_data)
    std::abort();
  return 0;
}
