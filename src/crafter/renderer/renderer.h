// The attestation renderer: the statement of the attestation being
// crafted, and its signed forms: a DSSE envelope, optionally time-stamped,
// packed into a Sigstore bundle of version 0.3.
//
//   auto r = TRY(NewAttestationRenderer(&state, version, digest, signer.get()));
//   auto st = TRY(r->RenderStatement());             // unsigned, for policies
//   auto [envelope, bundle] = TRY(r->Render());       // signed
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "attestation/v1/crafting_state.pb.h"
#include "base/log.h"
#include "crafter/statement.h"
#include "sigstore/bundle.h"
#include "sigstore/dsse.h"
#include "sigstore/keys.h"

namespace qb::crafter::renderer {

struct RenderedAttestation {
  sigstore::Envelope envelope;
  sigstore::Bundle bundle;
};

class AttestationRenderer {
 public:
  struct Options {
    base::Logger logger;             // discards by default
    std::string bundle_output_path;  // kept for the caller; nothing is written here
  };

  // The state and the signer are borrowed; the signer may be null for a
  // renderer that only renders statements.
  AttestationRenderer(const ::attestation::v1::CraftingState* state, BuilderInfo builder,
                      sigstore::Signer* signer, Options options);

  // "generating in-toto statement: ..." on failure.
  base::Result<Statement> RenderStatement() const;
  void SetPolicyEvaluationsRef(PolicyEvaluationsRef ref) {
    statement_renderer_.SetPolicyEvaluationsRef(std::move(ref));
  }
  // Needs a signer.
  base::Result<RenderedAttestation> Render();

  const std::string& BundleOutputPath() const { return options_.bundle_output_path; }

 private:
  base::Result<sigstore::Bundle> BuildBundle(const sigstore::Envelope& envelope,
                                             const std::string& timestamp) const;

  const ::attestation::v1::CraftingState* state_;
  sigstore::Signer* signer_;
  Options options_;
  RendererV02 statement_renderer_;
};

// Fails with "attestation not initialized" when the state has no
// attestation record.
base::Result<std::unique_ptr<AttestationRenderer>> NewAttestationRenderer(
    const ::attestation::v1::CraftingState* state, std::string cli_version, std::string cli_digest,
    sigstore::Signer* signer, AttestationRenderer::Options options = {});

}  // namespace qb::crafter::renderer
