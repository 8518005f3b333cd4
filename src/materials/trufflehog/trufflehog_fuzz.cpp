// Parses arbitrary bytes as TruffleHog output and writes what reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/trufflehog/trufflehog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto f = qb::materials::trufflehog::Parse(bytes)) {
    (void)qb::materials::trufflehog::FindingsJSON(*f).dump();
  }
  return 0;
}
