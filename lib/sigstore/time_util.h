// ASN.1 time conversions. Internal to the library.
#pragma once

#include <openssl/asn1.h>

#include "sigstore/x509.h"

namespace sigstore::internal {

// UTCTime or GeneralizedTime, fractional seconds kept.
Time FromAsn1Time(const ASN1_TIME* t);

}  // namespace sigstore::internal
