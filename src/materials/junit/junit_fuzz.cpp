// Sniffs and reads arbitrary bytes as a JUnit XML document; it may refuse,
// never crash, and whatever it reads must also write as JSON. Where the
// one-pass scanner reads a document, the tree reader must read the same
// suites from it. The image test must give the sniffed type's answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/content_type.h"
#include "materials/junit/junit.h"
#include "materials/junit/suite_scanner.h"
#include "materials/readers/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace junit = qb::materials::junit;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (base::SniffsAsImage(bytes) != base::SniffContentType(bytes).starts_with("image/"))
    std::abort();
  if (auto suites = junit::ReadXML(std::string(bytes))) {
    (void)junit::SuitesJSON(*suites).dump();
  }
  if (auto text = qb::materials::XMLDocumentText(bytes)) {
    if (auto scanned = junit::ScanSuites(*text)) {
      auto tree = junit::ReadSuitesFromTree(bytes);
      if (!tree || junit::SuitesJSON(*scanned).dump() != junit::SuitesJSON(*tree).dump()) {
        std::abort();
      }
    }
  }
  return 0;
}
