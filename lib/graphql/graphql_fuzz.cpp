// Any text: a document or a clean error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graphql/graphql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = graphql::ParseSchema(std::string_view(reinterpret_cast<const char*>(data), size),
                                  "fuzz.graphql");
  if (doc) {
    for (const auto& d : doc->definitions) (void)d.IsType();
  }
  return 0;
}
