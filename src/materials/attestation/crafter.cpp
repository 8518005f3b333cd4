#include "materials/attestation/crafter.h"

#include "base/files.h"
#include "base/gotext.h"
#include "frame/build_info.h"
#include "materials/upload.h"
#include "sigstore/bundle.h"
#include "sigstore/encoding.h"
#include "sigstore/statement.h"
#include "sigstore/verify.h"

namespace qb::materials {

const std::string kAttestationPredicateType =
    std::string(frame::kProductDomain) + "/attestation/v0.2";

namespace {

// Producers of envelopes differ in the alphabet they write; both are padded.
base::Result<std::string> DecodePayload(std::string_view text) {
  if (auto std_alphabet = sigstore::Base64Decode(text)) return std_alphabet;
  if (text.find_first_of("+/") == std::string_view::npos) {
    std::string translated(text);
    for (char& c : translated) {
      if (c == '-')
        c = '+';
      else if (c == '_')
        c = '/';
    }
    if (auto url_alphabet = sigstore::Base64Decode(translated)) return url_alphabet;
  }
  return base::Fail("unable to base64 decode payload (is payload in the right format?)");
}

struct SignatureChecks {
  const char* signature = "not checked";
  const char* trusted_root = "not checked";
};

// A bundle whose certificate does not parse or whose signature is not its
// certificate's is refused: policies downstream take the statement inside
// for a signed one. A plain envelope names no key to check it with.
base::Result<SignatureChecks> CheckSignatures(std::string_view bytes,
                                              const TrustedRootSource& trusted_root,
                                              const base::Logger& logger) {
  SignatureChecks out;
  auto bundle = sigstore::ParseBundleJson(bytes);
  if (!bundle || bundle->media_type().empty()) return out;
  if (auto own = sigstore::VerifyOwnSignature(*bundle); !own) {
    if (base::Is(own.error(), sigstore::kErrMissingMaterial)) return out;
    return base::Fail(base::Wrap("the bundle is not self-consistent", own.error()));
  }
  out.signature = "verified";
  if (!trusted_root) return out;
  auto root = trusted_root();
  if (!root) {
    logger.Debug("attestation not checked against the trusted root", {{"error", root.error()}});
    return out;
  }
  auto verified = sigstore::VerifyBundle(bytes, **root);
  out.trusted_root = verified ? "verified" : "not verified";
  if (!verified)
    logger.Info("attestation does not verify against the trusted root",
                {{"error", verified.error()}});
  return out;
}

}  // namespace

base::Result<std::unique_ptr<AttestationCrafter>> NewAttestationCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    TrustedRootSource trusted_root) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::ATTESTATION) {
    return base::Fail("material type is not attestation");
  }
  return std::make_unique<AttestationCrafter>(CrafterCommon{logger, material}, backend,
                                              std::move(trusted_root));
}

base::Result<CraftResult> AttestationCrafter::Craft(const Context& ctx, std::string_view path) {
  const std::string file(path);
  auto bytes = base::ReadFile(file);
  if (!bytes) return base::Fail(base::Wrap("artifact file cannot be read", bytes.error()));

  // Its failure already reads "failed to parse the provided file as a DSSE envelope: ...".
  auto envelope = TRY(sigstore::ExtractDSSEEnvelope(*bytes));

  if (envelope.payload_type != sigstore::kInTotoPayloadType) {
    return base::Failf("the payload {} is not of type in-toto", base::Quote(envelope.payload_type));
  }
  auto payload = DecodePayload(envelope.payload);
  if (!payload) return base::Fail(base::Wrap("failed to decode the DSSE payload", payload.error()));

  auto statement = sigstore::StatementFromJson(*payload);
  if (!statement) {
    return base::Fail(
        base::Wrap("failed to parse the DSSE payload as an in-toto statement", statement.error()));
  }
  if (statement->predicatetype() != kAttestationPredicateType) {
    return base::Failf("the provided predicate is not a valid quillbeam attestation: found={}",
                       base::Quote(statement->predicatetype()));
  }

  payload->clear();
  payload->shrink_to_fit();
  auto checks = TRY(CheckSignatures(*bytes, trusted_root_, common_.logger));
  bytes->clear();
  bytes->shrink_to_fit();

  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, file, common_.logger));
  auto& annotations = *res.material.mutable_annotations();
  annotations[kAnnotationAttestationSignature] = checks.signature;
  annotations[kAnnotationAttestationTrustedRoot] = checks.trusted_root;
  return res;
}

}  // namespace qb::materials
