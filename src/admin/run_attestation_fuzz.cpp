// Fuzzes what the run describe reads from a stored attestation: the DSSE
// envelope JSON, PEM certificates, the policy findings and package URLs of
// the violation rows, and the escaping of stored text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/policy_rows.h"
#include "sigstore/dsse.h"
#include "sigstore/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  (void)sigstore::EnvelopeFromJson(raw);
  (void)sigstore::ParseCertificatesPem(raw);
  (void)qb::admin::PrettyPurl(raw);
  (void)qb::admin::EscapeControl(raw);
  auto j = base::ParseJSON(raw);
  if (j && j->is_object()) {
    for (int kind = 0; kind < 3; ++kind) {
      qb::admin::PolicyViolation v{"subject", raw, kind == 1, nullptr, nullptr, nullptr};
      (kind == 0 ? v.vulnerability : kind == 1 ? v.sast : v.license_violation) = *j;
      (void)qb::admin::ViolationSummary(v);
    }
  }
  return 0;
}
