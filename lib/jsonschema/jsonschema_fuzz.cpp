// Fuzz target over schema and instance pairs. An input holding a NUL byte
// is "SCHEMA\0INSTANCE"; any other input is read as a file of the public
// test-suite format (groups of a schema and its test documents), so the
// suite itself seeds the corpus.

#include <cstddef>
#include <cstdint>
#include <string>

#include "jsonschema/jsonschema.h"
#include "jsonschema/text.h"

namespace {

void Run(const std::string& schema, jsonschema::Instance doc) {
  jsonschema::Compiler c;
  if (!c.AddResource("schema.json", schema)) return;
  auto s = c.Compile("schema.json");
  if (!s) return;
  base::Status r = s->Validate(doc);
  if (!r) (void)jsonschema::TextOutput(*base::As<jsonschema::ValidationError>(r.error()));
  (void)s->Root().Properties();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  if (nul != std::string::npos) {
    auto doc = jsonschema::Document::Parse(in.substr(nul + 1));
    if (doc) Run(in.substr(0, nul), (*doc)->Root());
    return 0;
  }
  auto file = jsonschema::Document::Parse(in);
  if (!file || (*file)->Root().GetKind() != jsonschema::Kind::kArray) return 0;
  jsonschema::Instance groups = (*file)->Root();
  for (size_t g = 0; g < groups.Size() && g < 8; ++g) {
    jsonschema::Instance group = groups.Item(g);
    if (group.GetKind() != jsonschema::Kind::kObject) continue;
    jsonschema::Instance schema = group.Find("schema");
    jsonschema::Instance tests = group.Find("tests");
    if (!schema.Valid() || !tests.Valid() || tests.GetKind() != jsonschema::Kind::kArray) continue;
    std::string text = jsonschema::ToJsonText(schema);
    for (size_t t = 0; t < tests.Size() && t < 8; ++t) {
      jsonschema::Instance test = tests.Item(t);
      if (test.GetKind() != jsonschema::Kind::kObject) continue;
      jsonschema::Instance d = test.Find("data");
      if (d.Valid()) Run(text, d);
    }
  }
  return 0;
}
