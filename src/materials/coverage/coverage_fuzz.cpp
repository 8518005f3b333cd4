// Decodes arbitrary bytes as each coverage report and writes what reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/coverage/coverage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace m = qb::materials;
  if (auto r = m::jacoco::Decode(bytes)) (void)m::jacoco::ToJSON(*r).dump();
  if (auto r = m::cobertura::Decode(bytes)) (void)m::cobertura::ToJSON(*r).dump();
  if (auto r = m::pitest::Decode(bytes)) (void)m::pitest::ToJSON(*r).dump();
  return 0;
}
