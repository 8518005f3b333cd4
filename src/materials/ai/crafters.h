// The crafters of the three AI evidence kinds, each a JSON file in the
// evidence envelope {"quillbeam.material.evidence.id", "schema", "data"}:
// QUILLBEAM_AI_AGENT_CONFIG (an assistant's configuration in a repository),
// QUILLBEAM_AI_CODING_SESSION (one traced session, its secrets removed
// before upload) and QUILLBEAM_AI_SECURITY_CONTEXT (an outside scanner's
// security context). Each checks the envelope, decodes and validates the
// payload against schema 0.1, stores the file and annotates the material.
//
//   auto c = TRY(NewQuillbeamAICodingSessionCrafter(m, backend, log,
//                                                   {WithAICodingSessionSkipRedaction(false)}));
//   CraftResult r = TRY(c->Craft(ctx, "session.json"));   // r.content: the redacted document
//
// Their failures do not wrap kErrUnexpectedMaterialType; kind detection
// moves on past them all the same.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "materials/crafter.h"
#include "materials/crafter_common.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationAIAgentName = "quillbeam.material.aiagent.name";
inline constexpr std::string_view kAnnotationAIAgentModel = "quillbeam.material.aiagent.model";
inline constexpr std::string_view kAnnotationAISessionMode = "quillbeam.material.aisession.mode";
inline constexpr std::string_view kAnnotationSecurityContextHeadSHA =
    "quillbeam.material.securitycontext.head_sha";
inline constexpr std::string_view kAnnotationSecurityContextFingerprints =
    "quillbeam.material.securitycontext.fingerprints";
inline constexpr std::string_view kAnnotationSecurityContextReconciles =
    "quillbeam.material.securitycontext.reconciles";
inline constexpr std::string_view kAnnotationSecurityContextIncomplete =
    "quillbeam.material.securitycontext.incomplete";
inline constexpr std::string_view kAnnotationSecurityContextPendingSurvivors =
    "quillbeam.material.securitycontext.pending_survivors";
inline constexpr std::string_view kAnnotationSecurityContextTriageBudgetHit =
    "quillbeam.material.securitycontext.triage_budget_hit";

class QuillbeamAIAgentConfigCrafter : public Craftable {
 public:
  QuillbeamAIAgentConfigCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

class QuillbeamAICodingSessionCrafter : public Craftable {
 public:
  QuillbeamAICodingSessionCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;
  void set_skip_redaction(bool skip) { skip_redaction_ = skip; }

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
  bool skip_redaction_ = false;
};

class QuillbeamAISecurityContextCrafter : public Craftable {
 public:
  QuillbeamAISecurityContextCrafter(CrafterCommon common, api::CASBackend backend)
      : common_(std::move(common)), backend_(std::move(backend)) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
};

// The checks every AI crafter makes before it stores anything: the
// envelope, the typed decoding of the payload and schema 0.1.
base::Status CheckAIEvidence(MaterialKind kind, std::string bytes, const base::Logger& logger);

using AICodingSessionOption = std::function<void(QuillbeamAICodingSessionCrafter&)>;
// Stores the session exactly as captured (the trace sink's no-redaction
// setting, --skip-secret-redaction).
AICodingSessionOption WithAICodingSessionSkipRedaction(bool skip);

// Each refuses another kind with "material type is not quillbeam_ai_...".
base::Result<std::unique_ptr<QuillbeamAIAgentConfigCrafter>> NewQuillbeamAIAgentConfigCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger);
base::Result<std::unique_ptr<QuillbeamAICodingSessionCrafter>> NewQuillbeamAICodingSessionCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger,
    const std::vector<AICodingSessionOption>& options = {});
base::Result<std::unique_ptr<QuillbeamAISecurityContextCrafter>>
NewQuillbeamAISecurityContextCrafter(const ContractMaterial& material,
                                     const api::CASBackend& backend, const base::Logger& logger);

}  // namespace qb::materials
