#include "materials/kinds.h"

#include <algorithm>

#include "base/json.h"
#include "materials/accesschk/accesschk.h"
#include "materials/ai/crafters.h"
#include "materials/artifact/crafter.h"
#include "materials/asyncapi/crafter.h"
#include "materials/attestation/crafter.h"
#include "materials/buildlog/buildlog.h"
#include "materials/buildlog/crafter.h"
#include "materials/coverage/coverage.h"
#include "materials/csaf/crafter.h"
#include "materials/cyclonedx/crafter.h"
#include "materials/dranzer/crafter.h"
#include "materials/dranzer/dranzer.h"
#include "materials/evidence/crafter.h"
#include "materials/graphql/crafter.h"
#include "materials/helm/crafter.h"
#include "materials/junit/junit_crafter.h"
#include "materials/junit/policy_input.h"
#include "materials/oci/crafter.h"
#include "materials/openapi/crafter.h"
#include "materials/openvex/crafter.h"
#include "materials/prinfo/crafter.h"
#include "materials/radamsa/crafters.h"
#include "materials/radamsa/radamsa.h"
#include "materials/readers/document_tree.h"
#include "materials/runnercontext/crafter.h"
#include "materials/sarif/sarif_crafter.h"
#include "materials/scanners/scanner_crafters.h"
#include "materials/slsa/crafter.h"
#include "materials/spdx/crafter.h"
#include "materials/string/crafter.h"
#include "materials/tabular/sigcheck_crafter.h"
#include "materials/tabular/table.h"
#include "materials/trufflehog/trufflehog.h"

namespace qb::materials {

namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using Made = base::Result<std::unique_ptr<Craftable>>;

template <class T>
Made Upcast(base::Result<std::unique_ptr<T>> made) {
  if (!made) return base::Fail(made.error());
  return std::unique_ptr<Craftable>(std::move(*made));
}

// The kinds whose crafter takes the contract material, the store and the
// logger and nothing else.
template <auto New>
Made Make(const CrafterArgs& a) {
  return Upcast(New(a.material, a.backend, a.logger));
}

// The coverage crafters take any contract material; the row names the format.
template <CoverageCrafter::Format F>
Made MakeCoverage(const CrafterArgs& a) {
  return std::unique_ptr<Craftable>(
      std::make_unique<CoverageCrafter>(F, CrafterCommon{a.logger, a.material}, a.backend));
}

Made MakeScanner(const CrafterArgs& a) {
  return Upcast(NewScannerCrafter(a.material, a.backend, a.logger));
}

// Reports are written with the invalid UTF-8 a tool may leave replaced.
std::string Dump(const base::Json& j) {
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

base::Result<std::string> ReaderFailure(std::string_view what, const base::Error& cause) {
  return base::Fail(base::Wrap(what, cause));
}

// OpenAPI and AsyncAPI documents may be YAML; policies read JSON.
base::Result<std::string> APIDocumentJSON(std::string_view content, const std::string&) {
  auto json = DocumentAsJSON(content);
  if (!json) return ReaderFailure("failed to parse input", json.error());
  if (*json) return std::move(**json);
  return std::string(content);
}

// Detected kinds first, in the order detection tries them: the more a
// reader demands of a document the earlier it comes, so that the permissive
// kinds (artifact, string) catch what nothing else took.
const MaterialKindRow kRows[] = {
    {.kind = Kind::OPENVEX, .detected = true, .make = Make<NewOpenVEXCrafter>},
    {.kind = Kind::SBOM_CYCLONEDX_JSON,
     .detected = true,
     .make =
         [](const CrafterArgs& a) {
           return Upcast(NewCyclonedxJSONCrafter(
               a.material, a.backend, a.logger,
               {WithCycloneDXNoStrictValidation(a.options.no_strict_validation)}));
         },
     .explode_archives = true},
    {.kind = Kind::SBOM_SPDX_JSON,
     .detected = true,
     .make = Make<NewSPDXJSONCrafter>,
     .explode_archives = true},
    {.kind = Kind::CSAF_VEX, .detected = true, .make = Make<NewCSAFVEXCrafter>},
    {.kind = Kind::CSAF_INFORMATIONAL_ADVISORY,
     .detected = true,
     .make = Make<NewCSAFInformationalAdvisoryCrafter>},
    {.kind = Kind::CSAF_SECURITY_ADVISORY,
     .detected = true,
     .make = Make<NewCSAFSecurityAdvisoryCrafter>},
    {.kind = Kind::CSAF_SECURITY_INCIDENT_RESPONSE,
     .detected = true,
     .make = Make<NewCSAFSecurityIncidentResponseCrafter>},
    {.kind = Kind::GITLAB_SECURITY_REPORT, .detected = true, .make = MakeScanner},
    {.kind = Kind::GITLEAKS_JSON, .detected = true, .make = MakeScanner},
    {.kind = Kind::YELP_DETECT_SECRETS_BASELINE, .detected = true, .make = MakeScanner},
    {.kind = Kind::SYSINTERNALS_SIGCHECK,
     .detected = true,
     .make = Make<NewSigcheckCrafter>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto table = tabular::Parse(content);
       if (!table) return ReaderFailure("failed to ingest sigcheck report", table.error());
       return table->JSON();
     }},
    {.kind = Kind::OSSF_SCORECARD_JSON,
     .detected = true,
     .make =
         [](const CrafterArgs& a) {
           return Upcast(NewScannerCrafter(
               a.material, a.backend, a.logger,
               ScannerOptions{.no_strict_validation = a.options.no_strict_validation}));
         }},
    {.kind = Kind::OPENAPI_SPEC,
     .detected = true,
     .make =
         [](const CrafterArgs& a) {
           return Upcast(
               NewOpenAPICrafter(a.material, a.backend, a.logger,
                                 {WithOpenAPINoStrictValidation(a.options.no_strict_validation)}));
         },
     .policy_input = APIDocumentJSON},
    {.kind = Kind::ASYNCAPI_SPEC,
     .detected = true,
     .make =
         [](const CrafterArgs& a) {
           return Upcast(NewAsyncAPICrafter(
               a.material, a.backend, a.logger,
               {WithAsyncAPINoStrictValidation(a.options.no_strict_validation)}));
         },
     .policy_input = APIDocumentJSON},
    {.kind = Kind::GRAPHQL_SPEC, .detected = true, .make = Make<NewGraphQLCrafter>},
    // Test and coverage reports.
    {.kind = Kind::JUNIT_XML,
     .detected = true,
     .make = Make<NewJUnitXMLCrafter>,
     // The local file, which may be an archive of reports; never the content.
     .policy_input = [](std::string_view,
                        const std::string& path) { return junit::PolicyInputJSON(path); },
     .policy_content = PolicyContent::kNotRead, .max_bytes = 0},
    {.kind = Kind::JACOCO_XML,
     .detected = true,
     .make = MakeCoverage<CoverageCrafter::Format::kJacoco>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto report = jacoco::Decode(content);
       if (!report) return ReaderFailure("invalid Jacoco report file", report.error());
       return Dump(jacoco::ToJSON(*report));
     }},
    {.kind = Kind::COBERTURA_XML,
     .detected = true,
     .make = MakeCoverage<CoverageCrafter::Format::kCobertura>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto coverage = cobertura::Decode(content);
       if (!coverage) return ReaderFailure("invalid Cobertura report file", coverage.error());
       return Dump(cobertura::ToJSON(*coverage));
     }},
    {.kind = Kind::PITEST_XML,
     .detected = true,
     .make = MakeCoverage<CoverageCrafter::Format::kPitest>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto report = pitest::Decode(content);
       if (!report) return ReaderFailure("invalid PIT report file", report.error());
       return Dump(pitest::ToJSON(*report));
     }},
    // A chart is an archive, not a document: never read, stored inline or not.
    {.kind = Kind::HELM_CHART,
     .detected = true,
     .make =
         [](const CrafterArgs& a) {
           return Upcast(NewHelmChartCrafter(a.material, a.backend, a.keychain, a.logger));
         },
     .policy_input = [](std::string_view, const std::string&) -> base::Result<std::string> {
       return std::string("{}");
     },
     .policy_content = PolicyContent::kNotRead, .max_bytes = 0},
    {.kind = Kind::SARIF,
     .detected = true,
     .make = Make<NewSARIFCrafter>,
     .explode_archives = true},
    {.kind = Kind::BLACKDUCK_SCA_JSON, .detected = true, .make = MakeScanner},
    {.kind = Kind::TWISTCLI_SCAN_JSON, .detected = true, .make = MakeScanner},
    // The report inside the zip.
    {.kind = Kind::ZAP_DAST_ZIP,
     .detected = true,
     .make = Make<NewZAPCrafter>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto report = ZAPReport(content);
       if (!report) return ReaderFailure("invalid ZAP report file", report.error());
       return std::move(*report);
     }, .max_bytes = 0},
    {.kind = Kind::SLSA_PROVENANCE, .detected = true, .make = Make<NewSLSAProvenanceCrafter>},
    {.kind = Kind::QUILLBEAM_RUNNER_CONTEXT,
     .detected = true,
     .make = Make<NewRunnerContextCrafter>},
    // The AI evidence kinds.
    {.kind = Kind::QUILLBEAM_AI_AGENT_CONFIG,
     .detected = true,
     .make = Make<NewQuillbeamAIAgentConfigCrafter>},
    {.kind = Kind::QUILLBEAM_AI_CODING_SESSION,
     .detected = true,
     .make =
         [](const CrafterArgs& a) {
           return Upcast(NewQuillbeamAICodingSessionCrafter(
               a.material, a.backend, a.logger,
               {WithAICodingSessionSkipRedaction(a.options.skip_secret_redaction)}));
         }},
    {.kind = Kind::QUILLBEAM_AI_SECURITY_CONTEXT,
     .detected = true,
     .make = Make<NewQuillbeamAISecurityContextCrafter>},
    // The permissive kinds last.
    {.kind = Kind::ATTESTATION,
     .detected = true,
     .make =
         [](const CrafterArgs& a) {
           return Upcast(
               NewAttestationCrafter(a.material, a.backend, a.logger, a.options.trusted_root));
         }},
    {.kind = Kind::CONTAINER_IMAGE,
     .detected = true,
     .make = [](const CrafterArgs& a) -> Made {
       return std::unique_ptr<Craftable>(NewOCIImageCrafter(a.material, a.keychain, a.logger));
     }, .max_bytes = 0},
    {.kind = Kind::ARTIFACT, .detected = true, .make = Make<NewArtifactCrafter>, .max_bytes = 0},
    {.kind = Kind::STRING,
     .detected = true,
     .make = [](const CrafterArgs& a) { return Upcast(NewStringCrafter(a.material)); }, .max_bytes = 0},

    // Kinds only a contract names.
    {.kind = Kind::EVIDENCE, .detected = false, .make = Make<NewEvidenceCrafter>, .max_bytes = 0},
    {.kind = Kind::QUILLBEAM_PR_INFO, .detected = false, .make = Make<NewQuillbeamPRInfoCrafter>},
    {.kind = Kind::OVERSECURED_JSON, .detected = false, .make = MakeScanner},
    {.kind = Kind::GHAS_CODE_SCAN, .detected = false, .make = MakeScanner},
    {.kind = Kind::GHAS_SECRET_SCAN, .detected = false, .make = MakeScanner},
    {.kind = Kind::GHAS_DEPENDENCY_SCAN, .detected = false, .make = MakeScanner},
    {.kind = Kind::SYSINTERNALS_ACCESSCHK,
     .detected = false,
     .make = Make<NewAccessChkCrafter>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto report = accesschk::Parse(std::string_view(content));
       if (!report) return ReaderFailure("invalid accesschk material", report.error());
       auto projection = report->Project();
       if (!projection) {
         return ReaderFailure("failed to project accesschk material", projection.error());
       }
       return projection->JSON();
     }},
    {.kind = Kind::TRUFFLEHOG_JSON,
     .detected = false,
     .make = Make<NewTrufflehogCrafter>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto findings = trufflehog::Parse(content);
       if (!findings) return ReaderFailure("invalid trufflehog report", findings.error());
       return Dump(trufflehog::FindingsJSON(*findings));
     }},
    {.kind = Kind::CHECKMARX_JSON, .detected = false, .make = Make<NewCheckmarxCrafter>},
    {.kind = Kind::CERTCC_DRANZER,
     .detected = false,
     .make = Make<NewDranzerCrafter>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto bundle = dranzer::ParseBundle(content);
       if (!bundle) return ReaderFailure("invalid dranzer material", bundle.error());
       return Dump(bundle->JSON());
     }, .max_bytes = 0},
    {.kind = Kind::RADAMSA_REPORT,
     .detected = false,
     .make = Make<NewRadamsaReportCrafter>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto records = radamsa::ParseReportBytes(content);
       if (!records) return ReaderFailure("invalid radamsa -M metadata log", records.error());
       return records->JSON();
     }, .max_bytes = 0},
    // The crashes are inputs that crashed a program, not a document.
    {.kind = Kind::RADAMSA_CRASHES,
     .detected = false,
     .make = Make<NewRadamsaCrashesCrafter>,
     .policy_input = [](std::string_view, const std::string&) -> base::Result<std::string> {
       return std::string("{}");
     },
     .policy_content = PolicyContent::kNotRead, .max_bytes = 0},
    {.kind = Kind::MSBUILD_LOG,
     .detected = false,
     .make = Make<NewMSBuildLogCrafter>,
     .policy_input = [](std::string_view content, const std::string&) -> base::Result<std::string> {
       auto report = buildlog::Parse(content);
       if (!report) return ReaderFailure("invalid build log material", report.error());
       return Dump(report->JSON());
     }, .max_bytes = 0},
};

}  // namespace

std::span<const MaterialKindRow> MaterialKinds() { return kRows; }

const MaterialKindRow* FindMaterialKind(MaterialKind kind) {
  const auto* row = std::find_if(std::begin(kRows), std::end(kRows),
                                 [kind](const MaterialKindRow& r) { return r.kind == kind; });
  return row == std::end(kRows) ? nullptr : row;
}

}  // namespace qb::materials
