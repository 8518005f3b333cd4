// The certificate and request readers on arbitrary bytes: a record or an
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rego/x509_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view der(reinterpret_cast<const char*>(data), size);
  if (auto certs = rego::SplitDerCertificates(der))
    for (const auto& c : *certs) (void)rego::CertificateJson(c);
  (void)rego::CertificateRequestJson(der);
  return 0;
}
