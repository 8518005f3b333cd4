#include "materials/attestation/crafter.h"

#include "base/files.h"
#include "base/gotext.h"
#include "frame/build_info.h"
#include "materials/upload.h"
#include "sigstore/bundle.h"
#include "sigstore/encoding.h"
#include "sigstore/statement.h"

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

}  // namespace

base::Result<std::unique_ptr<AttestationCrafter>> NewAttestationCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::ATTESTATION) {
    return base::Fail("material type is not attestation");
  }
  return std::make_unique<AttestationCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> AttestationCrafter::Craft(const Context& ctx, std::string_view path) {
  const std::string file(path);
  auto bytes = base::ReadFile(file);
  if (!bytes) return base::Fail(base::Wrap("artifact file cannot be read", bytes.error()));

  // Its failure already reads "failed to parse the provided file as a DSSE envelope: ...".
  auto envelope = TRY(sigstore::ExtractDSSEEnvelope(*bytes));
  bytes->clear();
  bytes->shrink_to_fit();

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

  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, file, common_.logger));
  return res;
}

}  // namespace qb::materials
