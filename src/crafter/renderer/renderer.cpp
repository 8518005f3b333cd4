#include "crafter/renderer/renderer.h"

#include "crafter/signer/keyless.h"
#include "crafter/signer/timestamp.h"
#include "sigstore/encoding.h"
#include "sigstore/pem.h"
#include "sigstore/statement.h"

namespace qb::crafter::renderer {

AttestationRenderer::AttestationRenderer(const ::attestation::v1::CraftingState* state,
                                         BuilderInfo builder, sigstore::Signer* signer,
                                         Options options)
    : state_(state),
      signer_(signer),
      options_(std::move(options)),
      statement_renderer_(&state->attestation(), std::move(builder), options_.logger) {}

base::Result<std::unique_ptr<AttestationRenderer>> NewAttestationRenderer(
    const ::attestation::v1::CraftingState* state, std::string cli_version, std::string cli_digest,
    sigstore::Signer* signer, AttestationRenderer::Options options) {
  if (!state || !state->has_attestation()) return base::Fail("attestation not initialized");
  return std::make_unique<AttestationRenderer>(
      state, BuilderInfo{std::move(cli_version), std::move(cli_digest)}, signer,
      std::move(options));
}

base::Result<Statement> AttestationRenderer::RenderStatement() const {
  auto st = statement_renderer_.Statement();
  if (!st) return base::Fail(base::Wrap("generating in-toto statement", st.error()));
  return st;
}

base::Result<RenderedAttestation> AttestationRenderer::Render() {
  if (!signer_) return base::Fail("signing message: no signer");
  options_.logger.Debug("generating in-toto statement");
  Statement statement = TRY(statement_renderer_.Statement());
  if (auto ok = sigstore::ValidateStatement(statement); !ok) {
    return base::Fail(base::Wrap("validating intoto statement", ok.error()));
  }
  std::string payload = TRY(StatementPayload(statement));
  auto signed_env = sigstore::SignEnvelope(*signer_, sigstore::kInTotoPayloadType, payload);
  if (!signed_env) return base::Fail(base::Wrap("signing message", signed_env.error()));

  options_.logger.Debug("signing the statement");
  // The envelope goes through its JSON form, as a DSSE signer hands it out.
  sigstore::Envelope envelope =
      TRY(sigstore::EnvelopeFromJson(sigstore::EnvelopeToJson(*signed_env)));
  if (envelope.signatures.empty()) return base::Fail("signing message: no signature");
  auto sig = sigstore::Base64Decode(envelope.signatures[0].sig);
  if (!sig) return base::Fail(base::Wrap("decoding signature", sig.error()));

  std::string timestamp;
  const std::string& tsa_url = state_->attestation().signing_options().timestamp_authority_url();
  if (!tsa_url.empty()) {
    options_.logger.Debug("adding a timestamp");
    auto ts = signer::NewTimestampSigner(tsa_url).SignMessage(*sig);
    if (!ts) return base::Fail(base::Wrap("adding timestamp", ts.error()));
    timestamp = std::move(*ts);
  }
  auto bundle = BuildBundle(envelope, timestamp);
  if (!bundle) return base::Fail(base::Wrap("loading bundle", bundle.error()));
  return RenderedAttestation{std::move(envelope), std::move(*bundle)};
}

base::Result<sigstore::Bundle> AttestationRenderer::BuildBundle(
    const sigstore::Envelope& envelope, const std::string& timestamp) const {
  sigstore::Bundle bundle = TRY(sigstore::BundleFromDSSEEnvelope(envelope));
  // Only keyless signatures carry a certificate; key references and
  // SignServer workers leave the verification material empty.
  if (auto* keyless = dynamic_cast<signer::keyless::Signer*>(signer_)) {
    auto chain = keyless->Chain();
    if (chain.empty()) return base::Fail("certificate chain is empty");
    auto block = sigstore::DecodeFirstPemBlock(chain.front());
    if (!block) return base::Fail("failed to decode PEM block");
    bundle.mutable_verification_material()->mutable_certificate()->set_raw_bytes(block->bytes);
  }
  if (!timestamp.empty()) {
    bundle.mutable_verification_material()
        ->mutable_timestamp_verification_data()
        ->add_rfc3161_timestamps()
        ->set_signed_timestamp(timestamp);
  }
  return bundle;
}

}  // namespace qb::crafter::renderer
