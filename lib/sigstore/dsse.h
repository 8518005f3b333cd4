// DSSE envelopes in their JSON form (base64 payload and signatures) and the
// pre-authentication encoding that every signature covers.
//
//   TRY(auto env, sigstore::SignEnvelope(signer, sigstore::kInTotoPayloadType, statement_json));
//   std::string json = sigstore::EnvelopeToJson(env);
//   TRY(sigstore::VerifyEnvelope(env, verifier));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sigstore/keys.h"

namespace sigstore {

inline constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";

struct EnvelopeSignature {
  std::string keyid;
  std::string sig;  // standard base64 of the signature bytes
};

struct Envelope {
  std::string payload_type;
  std::string payload;  // standard base64 of the payload bytes
  std::vector<EnvelopeSignature> signatures;
};

// "DSSEv1" SP LEN(type) SP type SP LEN(body) SP body, lengths in decimal.
std::string PreAuthEncoding(std::string_view payload_type, std::string_view payload);

// Signs PAE(payload_type, payload) and returns the envelope with one
// signature whose key id is empty.
base::Result<Envelope> SignEnvelope(Signer& signer, std::string_view payload_type,
                                    std::string_view payload);

// Succeeds when at least one signature verifies over the PAE.
base::Status VerifyEnvelope(const Envelope& envelope, const Verifier& verifier);

// {"payloadType", "payload", "signatures": [{"keyid", "sig"}]}, in that
// order, key id always written.
std::string EnvelopeToJson(const Envelope& envelope);

// Unknown members are ignored; absent ones stay empty.
base::Result<Envelope> EnvelopeFromJson(std::string_view json);

}  // namespace sigstore
