// The in-toto statement of an attestation: subjects (the attestation record
// itself, the git head, the output materials) and the provenance predicate
// v0.2, rendered from the attestation record of a crafting state; its
// payload bytes; and reading a statement back out of a DSSE envelope.
//
//   qb::crafter::RendererV02 r(&state.attestation(), {.version = v, .digest = "sha256:.."});
//   auto st = TRY(r.Statement());
//   std::string payload = TRY(qb::crafter::StatementPayload(st));   // same state, same bytes
//
// The renderer reads the record on every call and changes nothing, so what
// the crafter changes between calls shows in the next statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"
#include "base/log.h"
#include "crafter/predicate.h"
#include "in_toto_attestation/v1/statement.pb.h"
#include "sigstore/dsse.h"

namespace qb::crafter {

using Statement = in_toto_attestation::v1::Statement;

// Name prefix of the attestation subject, followed by the workflow name.
inline constexpr std::string_view kAttestationSubjectPrefix = "quillbeam.workflow.";
inline constexpr std::string_view kGitHeadSubjectName = "git.head";

// The predicate type, the record rendered and the builder facts.
struct RendererCommon {
  std::string predicate_type;
  const ::attestation::v1::Attestation* att = nullptr;  // borrowed
  BuilderInfo builder;
};

class RendererV02 {
 public:
  // `att` is borrowed and must outlive the renderer.
  RendererV02(const ::attestation::v1::Attestation* att, BuilderInfo builder,
              base::Logger logger = base::Logger());

  // Failures: "error creating subject: ...", "error creating predicate: ...".
  base::Result<in_toto_attestation::v1::Statement> Statement() const;

  // Written as "policyEvaluationsRef" by every later Statement.
  void SetPolicyEvaluationsRef(PolicyEvaluationsRef ref) { ref_ = std::move(ref); }

 private:
  RendererCommon common_;
  base::Logger logger_;
  std::optional<PolicyEvaluationsRef> ref_;
};

// The payload bytes of a statement: compact JSON in the protobuf JSON
// mapping with the keys of every object sorted, so that one statement always
// gives the same bytes.
base::Result<std::string> StatementPayload(const Statement& statement);

// SHA-256 (lower-case hex) of the attestation record's plain JSON: schema
// field names, unset fields left out, object keys sorted.
base::Result<std::string> AttestationDigest(const ::attestation::v1::Attestation& att);

// The statement inside a DSSE envelope: the payload in standard, else
// URL-safe base64, read strictly (unknown keys fail).
base::Result<Statement> ExtractStatement(const sigstore::Envelope& envelope);

}  // namespace qb::crafter
