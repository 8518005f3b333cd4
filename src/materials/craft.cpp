#include "materials/craft.h"

#include <algorithm>
#include <chrono>

#include "api/enum_text.h"
#include "api/validate.h"
#include "base/gotext.h"
#include "materials/accesschk/accesschk.h"
#include "materials/ai/crafters.h"
#include "materials/artifact_crafter.h"
#include "materials/asyncapi/crafter.h"
#include "materials/attestation_crafter.h"
#include "materials/buildlog/crafter.h"
#include "materials/coverage/coverage.h"
#include "materials/csaf/crafter.h"
#include "materials/cyclonedx/crafter.h"
#include "materials/dranzer/crafter.h"
#include "materials/evidence_crafter.h"
#include "materials/graphql/crafter.h"
#include "materials/helm/crafter.h"
#include "materials/junit/junit_crafter.h"
#include "materials/oci/crafter.h"
#include "materials/openapi/crafter.h"
#include "materials/openvex/crafter.h"
#include "materials/prinfo/crafter.h"
#include "materials/radamsa/crafters.h"
#include "materials/runnercontext/crafter.h"
#include "materials/sarif/sarif_crafter.h"
#include "materials/scanners/scanner_crafters.h"
#include "materials/slsa/crafter.h"
#include "materials/spdx/crafter.h"
#include "materials/string_crafter.h"
#include "materials/tabular/sigcheck_crafter.h"
#include "materials/trufflehog/trufflehog.h"

namespace qb::materials {

const base::Error kErrUnexpectedMaterialType = base::Error::New("unexpected material type");

namespace {

using ContractMaterialKind = workflowcontract::v1::CraftingSchema::Material;

template <class T>
base::Result<std::unique_ptr<Craftable>> Upcast(base::Result<std::unique_ptr<T>> made) {
  if (!made) return base::Fail(made.error());
  return std::unique_ptr<Craftable>(std::move(*made));
}

base::Result<std::unique_ptr<Craftable>> NotSupportedYet(MaterialKind kind) {
  return base::Failf("material of type {} not supported yet", base::Quote(api::EnumText(kind)));
}

}  // namespace

bool IsArchiveExplodable(MaterialKind kind) {
  return std::find(kArchiveExplodableKinds.begin(), kArchiveExplodableKinds.end(), kind) !=
         kArchiveExplodableKinds.end();
}

base::Result<std::unique_ptr<Craftable>> NewCrafter(const ContractMaterial& material,
                                                    const api::CASBackend& backend,
                                                    std::shared_ptr<const Keychain> keychain,
                                                    const base::Logger& logger,
                                                    const CraftOptions& options) {
  // NoStrictValidation also reaches Scorecard as its crafter lands.
  const MaterialKind kind = material.type();
  switch (kind) {
    case ContractMaterialKind::STRING:
      return Upcast(NewStringCrafter(material));
    case ContractMaterialKind::ARTIFACT:
      return Upcast(NewArtifactCrafter(material, backend, logger));
    case ContractMaterialKind::EVIDENCE:
      return Upcast(NewEvidenceCrafter(material, backend, logger));
    case ContractMaterialKind::ATTESTATION:
      return Upcast(NewAttestationCrafter(material, backend, logger));
    case ContractMaterialKind::CONTAINER_IMAGE:
      return std::unique_ptr<Craftable>(NewOCIImageCrafter(material, keychain, logger));
    case ContractMaterialKind::HELM_CHART:
      return Upcast(NewHelmChartCrafter(material, backend, keychain, logger));
    case ContractMaterialKind::SBOM_CYCLONEDX_JSON:
      return Upcast(
          NewCyclonedxJSONCrafter(material, backend, logger,
                                  {WithCycloneDXNoStrictValidation(options.no_strict_validation)}));
    case ContractMaterialKind::SBOM_SPDX_JSON:
      return Upcast(NewSPDXJSONCrafter(material, backend, logger));
    case ContractMaterialKind::OPENVEX:
      return Upcast(NewOpenVEXCrafter(material, backend, logger));
    case ContractMaterialKind::CSAF_VEX:
      return Upcast(NewCSAFVEXCrafter(material, backend, logger));
    case ContractMaterialKind::CSAF_INFORMATIONAL_ADVISORY:
      return Upcast(NewCSAFInformationalAdvisoryCrafter(material, backend, logger));
    case ContractMaterialKind::CSAF_SECURITY_ADVISORY:
      return Upcast(NewCSAFSecurityAdvisoryCrafter(material, backend, logger));
    case ContractMaterialKind::CSAF_SECURITY_INCIDENT_RESPONSE:
      return Upcast(NewCSAFSecurityIncidentResponseCrafter(material, backend, logger));
    case ContractMaterialKind::SLSA_PROVENANCE:
      return Upcast(NewSLSAProvenanceCrafter(material, backend, logger));
    case ContractMaterialKind::QUILLBEAM_RUNNER_CONTEXT:
      return Upcast(NewRunnerContextCrafter(material, backend, logger));
    case ContractMaterialKind::QUILLBEAM_PR_INFO:
      return Upcast(NewQuillbeamPRInfoCrafter(material, backend, logger));
    case ContractMaterialKind::OPENAPI_SPEC:
      return Upcast(
          NewOpenAPICrafter(material, backend, logger,
                            {WithOpenAPINoStrictValidation(options.no_strict_validation)}));
    case ContractMaterialKind::ASYNCAPI_SPEC:
      return Upcast(
          NewAsyncAPICrafter(material, backend, logger,
                             {WithAsyncAPINoStrictValidation(options.no_strict_validation)}));
    case ContractMaterialKind::GRAPHQL_SPEC:
      return Upcast(NewGraphQLCrafter(material, backend, logger));

    // Built directly: the coverage crafters take any contract material.
    case ContractMaterialKind::JACOCO_XML:
      return std::unique_ptr<Craftable>(std::make_unique<CoverageCrafter>(
          CoverageCrafter::Format::kJacoco, CrafterCommon{logger, material}, backend));
    case ContractMaterialKind::COBERTURA_XML:
      return std::unique_ptr<Craftable>(std::make_unique<CoverageCrafter>(
          CoverageCrafter::Format::kCobertura, CrafterCommon{logger, material}, backend));
    case ContractMaterialKind::PITEST_XML:
      return std::unique_ptr<Craftable>(std::make_unique<CoverageCrafter>(
          CoverageCrafter::Format::kPitest, CrafterCommon{logger, material}, backend));
    case ContractMaterialKind::GITLEAKS_JSON:
    case ContractMaterialKind::BLACKDUCK_SCA_JSON:
    case ContractMaterialKind::TWISTCLI_SCAN_JSON:
    case ContractMaterialKind::YELP_DETECT_SECRETS_BASELINE:
    case ContractMaterialKind::OVERSECURED_JSON:
    case ContractMaterialKind::GHAS_CODE_SCAN:
    case ContractMaterialKind::GHAS_SECRET_SCAN:
    case ContractMaterialKind::GHAS_DEPENDENCY_SCAN:
    case ContractMaterialKind::GITLAB_SECURITY_REPORT:
      return Upcast(NewScannerCrafter(material, backend, logger));
    case ContractMaterialKind::OSSF_SCORECARD_JSON:
      return Upcast(
          NewScannerCrafter(material, backend, logger,
                            ScannerOptions{.no_strict_validation = options.no_strict_validation}));
    case ContractMaterialKind::ZAP_DAST_ZIP:
      return Upcast(NewZAPCrafter(material, backend, logger));
    case ContractMaterialKind::SYSINTERNALS_SIGCHECK:
      return Upcast(NewSigcheckCrafter(material, backend, logger));
    case ContractMaterialKind::SYSINTERNALS_ACCESSCHK:
      return Upcast(NewAccessChkCrafter(material, backend, logger));
    case ContractMaterialKind::TRUFFLEHOG_JSON:
      return Upcast(NewTrufflehogCrafter(material, backend, logger));
    case ContractMaterialKind::JUNIT_XML:
      return Upcast(NewJUnitXMLCrafter(material, backend, logger));
    case ContractMaterialKind::SARIF:
      return Upcast(NewSARIFCrafter(material, backend, logger));
    case ContractMaterialKind::CHECKMARX_JSON:
      return Upcast(NewCheckmarxCrafter(material, backend, logger));
    case ContractMaterialKind::CERTCC_DRANZER:
      return Upcast(NewDranzerCrafter(material, backend, logger));
    case ContractMaterialKind::RADAMSA_REPORT:
      return Upcast(NewRadamsaReportCrafter(material, backend, logger));
    case ContractMaterialKind::RADAMSA_CRASHES:
      return Upcast(NewRadamsaCrashesCrafter(material, backend, logger));
    case ContractMaterialKind::MSBUILD_LOG:
      return Upcast(NewMSBuildLogCrafter(material, backend, logger));

    // The AI evidence kinds.
    case ContractMaterialKind::QUILLBEAM_AI_AGENT_CONFIG:
      return Upcast(NewQuillbeamAIAgentConfigCrafter(material, backend, logger));
    case ContractMaterialKind::QUILLBEAM_AI_CODING_SESSION:
      return Upcast(NewQuillbeamAICodingSessionCrafter(
          material, backend, logger,
          {WithAICodingSessionSkipRedaction(options.skip_secret_redaction)}));
    case ContractMaterialKind::QUILLBEAM_AI_SECURITY_CONTEXT:
      return Upcast(NewQuillbeamAISecurityContextCrafter(material, backend, logger));

    default:
      return NotSupportedYet(kind);
  }
}

base::Result<CraftResult> Craft(const Context& ctx, const ContractMaterial& material,
                                std::string_view value, const api::CASBackend& backend,
                                std::shared_ptr<const Keychain> keychain,
                                const base::Logger& logger, std::optional<CraftOptions> options) {
  if (auto valid = api::Validate(material); !valid) {
    return base::Fail(base::Wrap("validating material", valid.error()));
  }
  const CraftOptions opts = options.value_or(CraftOptions{});
  auto crafter = TRY(NewCrafter(material, backend, std::move(keychain), logger, opts));

  auto crafted = crafter->Craft(ctx, value);
  if (!crafted) return base::Fail(base::Wrap("crafting material", crafted.error()));
  CraftResult res = std::move(*crafted);

  auto& m = res.material;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  m.mutable_added_at()->set_seconds(secs.count());
  m.mutable_added_at()->set_nanos(
      int32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
  // Contract annotations come last so they win over what the crafter set.
  auto& annotations = *m.mutable_annotations();
  for (const auto& a : material.annotations()) annotations[a.name()] = a.value();
  m.set_id(material.name());
  m.set_output(material.output());
  m.set_required(!material.optional());
  return res;
}

}  // namespace qb::materials
