/*
 * Converts between bundles, their JSON and DSSE envelopes, and picks out the key material and
 * signature that verification needs. An Envelope holds its payload and signature as base64 text
 * while a bundle holds raw bytes, so the conversions decode in one direction and encode in the
 * other, using only the first signature. Parsing does not validate: ValidateBundle is a separate
 * call that the other functions here do not make.
 */
#include "sigstore/bundle.h"

#include "sigstore/encoding.h"
#include "sigstore/json_proto.h"
#include "sigstore/proto_json.h"

namespace sigstore {

base::Result<Bundle> ParseBundleJson(std::string_view json) {
  Bundle bundle;
  TRY(internal::ParseJsonStrict(json, bundle));
  return bundle;
}

base::Result<std::string> BundleToJson(const Bundle& bundle) { return internal::WriteJson(bundle); }

base::Status ValidateBundle(const Bundle& bundle) {
  const std::string& mt = bundle.media_type();
  if (mt != kBundleMediaType03 && mt != kBundleMediaType03Canonical && mt != kBundleMediaType02 &&
      mt != kBundleMediaType01) {
    return base::Failf("unsupported bundle media type {:?}", mt);
  }
  // Only presence is tested, so an empty verification material passes; GetVerificationContent
  // tells whether there is anything in it.
  if (!bundle.has_verification_material()) return base::Fail("bundle has no verification material");
  switch (bundle.content_case()) {
    case Bundle::kDsseEnvelope:
      if (bundle.dsse_envelope().signatures().empty()) {
        return base::Fail("DSSE envelope has no signatures");
      }
      return base::Ok();
    case Bundle::kMessageSignature:
      return base::Ok();
    default:
      return base::Fail("bundle has no content");
  }
}

base::Result<Bundle> BundleFromDSSEEnvelope(const Envelope& envelope) {
  if (envelope.signatures.empty()) return base::Fail("DSSE envelope has no signatures");
  // Both fields are decoded before the bundle is built, so bad base64 gives an error rather than a
  // half-filled bundle.
  std::string payload = TRY_WRAP("decoding payload", Base64Decode(envelope.payload));
  std::string sig = TRY_WRAP("decoding signature", Base64Decode(envelope.signatures[0].sig));
  Bundle bundle;
  bundle.set_media_type(std::string(kBundleMediaType03));
  auto* dsse = bundle.mutable_dsse_envelope();
  dsse->set_payload(std::move(payload));
  dsse->set_payloadtype(envelope.payload_type);
  auto* s = dsse->add_signatures();
  s->set_sig(std::move(sig));
  s->set_keyid(envelope.signatures[0].keyid);
  // Calling the mutable accessor creates the empty message. Without it has_verification_material()
  // would be false and ValidateBundle would refuse the bundle.
  bundle.mutable_verification_material();
  return bundle;
}

namespace {
// Signature bytes, decoded when they are base64 text.
std::string SignatureBytes(const std::string& bytes) {
  // The bytes count as base64 text if Base64Decode accepts them; otherwise they are returned as
  // they are.
  auto decoded = Base64Decode(bytes);
  return decoded ? std::move(*decoded) : bytes;
}
}  // namespace

base::Result<Envelope> DSSEEnvelopeFromBundle(const Bundle& bundle) {
  if (!bundle.has_dsse_envelope()) return base::Fail("bundle has no DSSE envelope");
  const auto& dsse = bundle.dsse_envelope();
  if (dsse.signatures().empty()) return base::Fail("DSSE envelope has no signatures");
  Envelope env;
  env.payload_type = dsse.payloadtype();
  env.payload = Base64Encode(dsse.payload());
  // Without SignatureBytes, a signature stored as base64 text would come out encoded twice.
  env.signatures.push_back(
      {dsse.signatures(0).keyid(), Base64Encode(SignatureBytes(dsse.signatures(0).sig()))});
  return env;
}

void FixSignatureInBundle(Bundle& bundle) {
  if (!bundle.has_dsse_envelope() || bundle.dsse_envelope().signatures().empty()) return;
  auto* sig = bundle.mutable_dsse_envelope()->mutable_signatures(0);
  if (auto decoded = Base64Decode(sig->sig())) sig->set_sig(std::move(*decoded));
}

base::Result<Envelope> ExtractDSSEEnvelope(std::string_view bytes) {
  // The media type decides, because JSON can parse as a bundle without setting any field. Once it
  // is set the input is treated as a bundle for good: one with a message signature returns the
  // missing-envelope error and is not retried as a plain envelope.
  if (auto bundle = ParseBundleJson(bytes); bundle && !bundle->media_type().empty()) {
    return DSSEEnvelopeFromBundle(*bundle);
  }
  auto env = EnvelopeFromJson(bytes);
  if (!env) {
    return base::Fail(
        base::Wrap("failed to parse the provided file as a DSSE envelope", env.error()));
  }
  return env;
}

base::Result<std::optional<VerificationContent>> GetVerificationContent(const Bundle& bundle) {
  // When the material is unset, protobuf returns its default instance, which ends in the default
  // case below as nullopt.
  const auto& vm = bundle.verification_material();
  using Vm = dev::sigstore::bundle::v1::VerificationMaterial;
  switch (vm.content_case()) {
    case Vm::kCertificate: {
      Certificate c = TRY(Certificate::FromDer(vm.certificate().raw_bytes()));
      return std::optional<VerificationContent>(std::move(c));
    }
    case Vm::kX509CertificateChain: {
      if (vm.x509_certificate_chain().certificates().empty()) {
        return base::Fail("certificate chain is empty");
      }
      // Only the first certificate is parsed; the rest of the chain is not looked at here.
      Certificate c =
          TRY(Certificate::FromDer(vm.x509_certificate_chain().certificates(0).raw_bytes()));
      return std::optional<VerificationContent>(std::move(c));
    }
    case Vm::kPublicKey:
      return std::optional<VerificationContent>(PublicKeyHint{vm.public_key().hint()});
    default:
      return std::optional<VerificationContent>();
  }
}

// Returns the signature as stored. Base64 text is not decoded here, so FixSignatureInBundle has to
// run first where a bundle may hold it.
base::Result<std::string> GetSignatureBytes(const Bundle& bundle) {
  switch (bundle.content_case()) {
    case Bundle::kDsseEnvelope:
      if (bundle.dsse_envelope().signatures().empty()) {
        return base::Fail("DSSE envelope has no signatures");
      }
      return bundle.dsse_envelope().signatures(0).sig();
    case Bundle::kMessageSignature:
      return bundle.message_signature().signature();
    default:
      return base::Fail("bundle has no content");
  }
}

}  // namespace sigstore
