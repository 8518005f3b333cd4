// Decodes arbitrary bytes as JSON or YAML into the document tree and, as the
// first byte picks, validates the tree as OpenAPI or AsyncAPI. Alias bombs,
// deep nesting and stray bytes must end in a clean refusal; the tree written
// as JSON for policies must read back as JSON; YAML read with its
// collections counted first (as a large document is) must read the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/readers/document_tree.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "rego/json.h"

namespace m = qb::materials;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto once = m::DecodeYAML(text);
  auto counted = m::DecodeYAML(text, {.count_from_bytes = 0, .large_entries = 2});
  if (once.has_value() != counted.has_value()) __builtin_trap();
  if (once ? m::TreeJSON(once->Value()) != m::TreeJSON(counted->Value())
           : once.error().Message() != counted.error().Message()) {
    __builtin_trap();
  }
  auto tree = m::DecodeJSONOrYAML(text);
  if (!tree) return 0;
  (void)m::StringAt(tree->Root(), {"info", "title"});
  switch (data[0] % 3) {
    case 0:
      (void)m::schemavalidators::ValidateOpenAPI(tree->Root());
      break;
    case 1:
      (void)m::schemavalidators::ValidateAsyncAPI(tree->Root());
      break;
    default:
      if (!rego::ParseJson(m::TreeJSON(tree->Value()))) __builtin_trap();
      break;
  }
  return 0;
}
