// Reads arbitrary bytes as an OpenVEX document and, as the first byte picks,
// as a PR information document checked against its schema.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/openvex/reader.h"
#include "materials/prinfo/prinfo.h"

namespace m = qb::materials;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)m::openvex::ReadDocument(text);
    return 0;
  }
  auto evidence = m::prinfo::ReadEvidence(text);
  if (!evidence) return 0;
  try {
    auto tree = jsonschema::Document::Parse(m::prinfo::ToJson(evidence->data).dump());
    if (tree) (void)m::prinfo::Validate((*tree)->Root(), "");
  } catch (const std::exception&) {
  }
  return 0;
}
