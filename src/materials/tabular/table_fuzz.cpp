// Parses arbitrary bytes as a table and as a Sigcheck report; refusals only.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "materials/tabular/sigcheck_crafter.h"
#include "materials/tabular/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto table = qb::materials::tabular::Parse(bytes)) {
    (void)table->JSON();
    (void)table->HasColumns({"Path", "Verified"});
    if (!table->header.empty()) (void)table->Column(table->header.front());
  }
  base::Logger logger;
  (void)qb::materials::CheckSigcheckReport(bytes, logger);
  return 0;
}
