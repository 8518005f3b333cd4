// Fuzz target for everything that reads outside input: bundle JSON, DSSE
// envelopes, the bundle's DER certificates and time-stamp responses, and
// PEM text. Nothing may crash, hang or leak; failures are fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sigstore/bundle.h"
#include "sigstore/encrypted_key.h"
#include "sigstore/pem.h"
#include "sigstore/timestamp.h"
#include "sigstore/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace sigstore;

  if (auto bundle = ParseBundleJson(in)) {
    (void)ValidateBundle(*bundle);
    (void)GetVerificationContent(*bundle);
    (void)DSSEEnvelopeFromBundle(*bundle);
    for (const auto& ts :
         bundle->verification_material().timestamp_verification_data().rfc3161_timestamps()) {
      (void)ParseTimestampResponse(ts.signed_timestamp());
    }
    FixSignatureInBundle(*bundle);
    (void)BundleToJson(*bundle);
  }
  (void)ExtractDSSEEnvelope(in);
  static const TrustedRoot kEmpty;
  (void)VerifyBundle(in, kEmpty);

  // The same bytes as DER and PEM.
  (void)Certificate::FromDer(in);
  (void)ParseTimestampResponse(in);
  (void)DecodePemBlocks(in);
  (void)ParseCertificatesPem(in);
  (void)PublicKey::FromPem(in);
  // Encrypted-key JSON with a wrong password; the scrypt cap bounds the cost.
  if (in.size() < 4096) (void)DecryptWithPassword(in, "fuzz");
  return 0;
}
