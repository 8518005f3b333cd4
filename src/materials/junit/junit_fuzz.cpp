// Sniffs and reads arbitrary bytes as a JUnit XML document; it may refuse,
// never crash, and whatever it reads must also write as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/junit/junit.h"
#include "materials/junit/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qb::materials::junit::SniffContentType(bytes);
  if (auto suites = qb::materials::junit::ReadXML(bytes)) {
    (void)qb::materials::junit::SuitesJSON(*suites).dump();
  }
  return 0;
}
