// Security scanner reports (Gitleaks, Black Duck SCA, twistcli,
// detect-secrets, Oversecured, GitHub code-scanning, secret-scanning and
// Dependabot alerts, GitLab security reports, OpenSSF Scorecard results and
// ZAP report archives): each crafter reads only the members that prove its
// kind, refuses anything else as another kind, and stores the file as it is.
//
//   auto c = TRY(NewScannerCrafter(contract_material, backend, logger));
//   auto res = TRY(c->Craft(ctx, "gitleaks.json"));
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "materials/crafter.h"
#include "materials/crafter_common.h"
#include "materials/upload.h"

namespace qb::materials {

inline constexpr std::string_view kAnnotationScorecardScore = "quillbeam.material.scorecard.score";

// What a report proves: its annotations, or the refusal.
struct ScannerCheck {
  std::vector<std::pair<std::string_view, std::string>> annotations;
};

struct ScannerOptions {
  // A Scorecard result that breaks its schema is stored with a warning.
  bool no_strict_validation = false;
};

// The check of `kind` on a report's bytes (no file access), for the crafter
// and the fuzz target.
base::Result<ScannerCheck> CheckScannerReport(MaterialKind kind, std::string_view bytes,
                                              const base::Logger& logger,
                                              const ScannerOptions& options = {});

// A Scorecard score in plain decimal notation, shortest round-trip digits:
// 7.5 gives "7.5", 10 gives "10".
std::string FormatScore(double score);

class ScannerCrafter : public Craftable {
 public:
  ScannerCrafter(CrafterCommon common, api::CASBackend backend, ScannerOptions options)
      : common_(std::move(common)), backend_(std::move(backend)), options_(options) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
  ScannerOptions options_;
};

// For GITLEAKS_JSON, BLACKDUCK_SCA_JSON, TWISTCLI_SCAN_JSON,
// YELP_DETECT_SECRETS_BASELINE, OVERSECURED_JSON, GHAS_CODE_SCAN,
// GHAS_SECRET_SCAN, GHAS_DEPENDENCY_SCAN, GITLAB_SECURITY_REPORT and
// OSSF_SCORECARD_JSON; another kind is refused with that kind's message.
base::Result<std::unique_ptr<ScannerCrafter>> NewScannerCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger,
                                                                ScannerOptions options = {});

// The largest ZAP report entry read (its JSON is parsed into a tree, which
// costs several times the text).
inline constexpr int64_t kMaxZAPReportBytes = int64_t(256) << 20;

// ZAP_DAST_ZIP: a zip archive whose first entry named report_json.json is
// ZAP's JSON report. The zip is read through the archive reader with the add
// command's limits; a report entry larger than `max_report` is refused.
class ZAPCrafter : public Craftable {
 public:
  ZAPCrafter(CrafterCommon common, api::CASBackend backend, int64_t max_report = kMaxZAPReportBytes)
      : common_(std::move(common)), backend_(std::move(backend)), max_report_(max_report) {}
  base::Result<CraftResult> Craft(const Context& ctx, std::string_view path) override;

 private:
  CrafterCommon common_;
  api::CASBackend backend_;
  int64_t max_report_;
};

// Refuses another kind with "material type is not zap dast zip file".
base::Result<std::unique_ptr<ZAPCrafter>> NewZAPCrafter(const ContractMaterial& material,
                                                        const api::CASBackend& backend,
                                                        const base::Logger& logger);

// The check of the report entry's bytes: a JSON object whose "@programName"
// is exactly "ZAP".
base::Status CheckZAPReport(std::string_view entry);

// The report entry of a ZAP zip held in memory, checked as the crafter
// checks it: what policies read of a ZAP_DAST_ZIP material.
base::Result<std::string> ZAPReport(std::string_view zip);

}  // namespace qb::materials
