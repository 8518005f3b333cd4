#include "materials/scanners/scanner_crafters.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/files.h"
#include "jsonschema/jsonschema.h"
#include "materials/readers/report_json.h"
#include "materials/schemavalidators/schemavalidators.h"

namespace qb::materials {

namespace {

using ContractMaterialKind = workflowcontract::v1::CraftingSchema::Material;

base::Error NotScannerReport(std::string_view message) {
  return base::Wrap(message, kErrUnexpectedMaterialType);
}

// Present and not null.
const Json* Present(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  return v && !v->is_null() ? v : nullptr;
}

base::Result<ScannerCheck> Gitleaks(const Json& doc, const base::Logger& logger) {
  std::string first_fingerprint;
  bool empty = true;
  {
    auto decoded = [&]() -> base::Status {
      if (doc.is_null()) return base::Ok();
      TRY(WantArray(doc, "findings"));
      for (size_t i = 0; i < doc.size(); ++i) {
        const Json& f = doc[i];
        if (f.is_null()) continue;
        TRY(WantObject(f, "finding"));
        auto fp = TRY(TextMember(f, "Fingerprint"));
        if (i == 0) first_fingerprint = fp.value_or("");
      }
      empty = doc.empty();
      return base::Ok();
    }();
    if (!decoded) return base::Fail(NotScannerReport("invalid gitleaks report file"));
  }
  if (empty) {
    logger.Debug("Accepting an empty report.");
  } else if (first_fingerprint.empty()) {
    return base::Fail(NotScannerReport("'Fingerprint' field not found in gitleaks report"));
  }
  return ScannerCheck{{{kAnnotationToolName, "gitleaks"}}};
}

base::Result<ScannerCheck> Blackduck(const Json& doc) {
  if (!doc.is_null() && !doc.is_object())
    return base::Fail(NotScannerReport("invalid Blackduck SCA scan"));
  for (auto name :
       {"detailedVulnerabilities", "detailedProjectVersionCustomFields", "detailedCodeLocations"}) {
    if (!Present(doc, name)) return base::Fail(NotScannerReport("invalid Blackduck SCA scan"));
  }
  return ScannerCheck{};
}

base::Result<ScannerCheck> TwistCLI(const Json& doc) {
  std::optional<std::string> console;
  if (!doc.is_null()) {
    auto url = doc.is_object() ? TextMember(doc, "consoleURL")
                               : base::Result<std::optional<std::string>>(std::nullopt);
    if (!doc.is_object() || !url) return base::Fail(NotScannerReport("invalid twistcli scan file"));
    console = *url;
  }
  if (!Present(doc, "results") || console.value_or("").empty()) {
    return base::Fail(NotScannerReport("invalid twistcli scan file"));
  }
  return ScannerCheck{};
}

base::Result<ScannerCheck> DetectSecrets(const Json& doc, const base::Logger& logger) {
  std::string version;
  const Json* plugins = nullptr;
  const Json* results = nullptr;
  auto decoded = [&]() -> base::Status {
    if (doc.is_null()) return base::Ok();
    TRY(WantObject(doc, "baseline"));
    version = TRY(TextMember(doc, "version")).value_or("");
    plugins = TRY(ArrayMember(doc, "plugins_used"));
    if (plugins) {
      for (const Json& p : *plugins) {
        if (!p.is_null()) TRY(WantObject(p, "plugins_used"));
      }
    }
    results = TRY(ObjectMember(doc, "results"));
    if (results) {
      for (const auto& [file, list] : results->items()) {
        if (list.is_null()) continue;
        TRY(WantArray(list, file));
        for (const Json& r : list) {
          if (!r.is_null()) TRY(WantObject(r, file));
        }
      }
    }
    return base::Ok();
  }();
  if (!decoded) return base::Fail(NotScannerReport("invalid detect-secrets baseline file"));
  if (version.empty() || !plugins || !results) {
    return base::Fail(NotScannerReport("missing required detect-secrets baseline fields"));
  }
  if (results->empty()) logger.Debug("Accepting an empty report.");
  return ScannerCheck{{{kAnnotationToolName, "detect-secrets"}, {kAnnotationToolVersion, version}}};
}

base::Result<ScannerCheck> Oversecured(const Json& doc, const base::Logger& logger) {
  std::string scan_id, platform;
  std::optional<std::string> vulnerabilities;
  auto decoded = [&]() -> base::Status {
    if (doc.is_null()) return base::Ok();
    TRY(WantObject(doc, "report"));
    if (const Json* header = TRY(ObjectMember(doc, "header"))) {
      if (const Json* scan = TRY(ObjectMember(*header, "scan"))) {
        scan_id = TRY(TextMember(*scan, "id")).value_or("");
      }
      if (const Json* app = TRY(ObjectMember(*header, "app"))) {
        platform = TRY(TextMember(*app, "platform")).value_or("");
      }
    }
    vulnerabilities = RawMember(doc, "vulnerabilities");
    return base::Ok();
  }();
  if (!decoded) return base::Fail(NotScannerReport("invalid Oversecured JSON report"));
  if (scan_id.empty()) return base::Fail(NotScannerReport("missing scan id in Oversecured report"));
  if (platform.empty())
    return base::Fail(NotScannerReport("missing app platform in Oversecured report"));
  std::string lower = platform;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "android" && lower != "ios") {
    logger.Debug("unfamiliar Oversecured app platform", {{"platform", platform}});
  }
  if (!vulnerabilities)
    return base::Fail(NotScannerReport("missing vulnerabilities in Oversecured report"));
  // Kept as raw text: compact, so its first byte tells an array or null.
  char first = vulnerabilities->front();
  if (first != '[' && first != 'n') {
    return base::Fail(NotScannerReport("vulnerabilities is not an array in Oversecured report"));
  }
  return ScannerCheck{{{kAnnotationToolName, "oversecured"}}};
}

// The JSON type a published record gives a member.
enum class Want { kText, kInteger, kObject, kArray };

// Fails when a member of `object` named in `members` has another JSON type.
base::Status CheckMembers(const Json& object,
                          std::initializer_list<std::pair<std::string_view, Want>> members) {
  for (const auto& [name, want] : members) {
    switch (want) {
      case Want::kText:
        TRY(TextMember(object, name));
        break;
      case Want::kInteger:
        TRY(IntegerMember(object, name));
        break;
      case Want::kObject:
        TRY(ObjectMember(object, name));
        break;
      case Want::kArray:
        TRY(ArrayMember(object, name));
        break;
    }
  }
  return base::Ok();
}

// The three GitHub alert lists: a JSON array (or null) of alert records, of
// which only the first must carry the member that proves the kind.
struct GHASKind {
  std::string_view decoding_failure;
  std::string_view proving_member;
  std::string_view proving_failure;
  std::string_view empty_note;
  std::initializer_list<std::pair<std::string_view, Want>> members;
};

const GHASKind kGHASCodeScan{
    "invalid GHAS code scan file",
    "tool",
    "'tool' field not found in GHAS code scan",
    "Accepting an empty report. Make sure it's a valid GHAS Code Scan report",
    {{"number", Want::kInteger},
     {"created_at", Want::kText},
     {"html_url", Want::kText},
     {"state", Want::kText},
     {"rule", Want::kObject},
     {"tool", Want::kObject},
     {"most_recent_instance", Want::kObject}}};

const GHASKind kGHASSecretScan{
    "invalid GHAS secret scan file",
    "secret_type",
    "'secret type' field not found in GHAS secret scan",
    "Accepting an empty report. Make sure it's a valid GHAS Secret Scan report",
    {{"number", Want::kInteger},
     {"created_at", Want::kText},
     {"state", Want::kText},
     {"secret_type", Want::kText},
     {"secret", Want::kText}}};

const GHASKind kGHASDependencyScan{
    "invalid GHAS dependency scan file",
    "dependency",
    "'dependency' field not found in GHAS dependency scan",
    "Accepting an empty report. Make sure it's a valid GHAS Dependency Scan report",
    {{"number", Want::kInteger},
     {"state", Want::kText},
     {"dependency", Want::kObject},
     {"security_advisory", Want::kObject},
     {"security_vulnerability", Want::kObject}}};

base::Result<ScannerCheck> GHAS(const base::Result<Json>& doc, const GHASKind& kind,
                                const base::Logger& logger) {
  auto decoded = [&]() -> base::Status {
    if (!doc) return base::Fail(doc.error());
    if (doc->is_null()) return base::Ok();
    TRY(WantArray(*doc, "alerts"));
    for (const Json& alert : *doc) {
      if (alert.is_null()) continue;
      TRY(WantObject(alert, "alert"));
      TRY(CheckMembers(alert, kind.members));
    }
    return base::Ok();
  }();
  if (!decoded) {
    logger.Debug("error decoding file", {{"error", decoded.error()}});
    return base::Fail(NotScannerReport(kind.decoding_failure));
  }
  if (doc->is_null() || doc->empty()) {
    logger.Debug(std::string(kind.empty_note));
    return ScannerCheck{};
  }
  if (!Present(doc->front(), kind.proving_member)) {
    return base::Fail(NotScannerReport(kind.proving_failure));
  }
  return ScannerCheck{};
}

constexpr std::string_view kGitlabScanTypes[] = {
    "sast",
    "dast",
    "api_fuzzing",
    "coverage_fuzzing",
    "secret_detection",
    "dependency_scanning",
    "container_scanning",
    "container_scanning_for_registry",
    "cluster_image_scanning",
};

base::Result<ScannerCheck> Gitlab(const base::Result<Json>& doc) {
  std::string type, scanner_name, scanner_version, analyzer_name, analyzer_version;
  auto decoded = [&]() -> base::Status {
    if (!doc) return base::Fail(doc.error());
    if (doc->is_null()) return base::Ok();
    TRY(WantObject(*doc, "report"));
    TRY(CheckMembers(*doc, {{"version", Want::kText},
                            {"vulnerabilities", Want::kArray},
                            {"remediations", Want::kArray},
                            {"scan", Want::kObject}}));
    const Json* scan = TRY(ObjectMember(*doc, "scan"));
    if (!scan) return base::Ok();
    type = TRY(TextMember(*scan, "type")).value_or("");
    if (const Json* scanner = TRY(ObjectMember(*scan, "scanner"))) {
      scanner_name = TRY(TextMember(*scanner, "name")).value_or("");
      scanner_version = TRY(TextMember(*scanner, "version")).value_or("");
    }
    if (const Json* analyzer = TRY(ObjectMember(*scan, "analyzer"))) {
      analyzer_name = TRY(TextMember(*analyzer, "name")).value_or("");
      analyzer_version = TRY(TextMember(*analyzer, "version")).value_or("");
    }
    return base::Ok();
  }();
  if (!decoded) return base::Fail(base::Wrap("error unmarshalling report file", decoded.error()));
  if (std::find(std::begin(kGitlabScanTypes), std::end(kGitlabScanTypes), type) ==
      std::end(kGitlabScanTypes)) {
    return base::Fail("error loading Gitlab report. Missing scan type");
  }
  // The analyzer stands in for a scanner without a name, version included.
  std::string name = scanner_name, version = scanner_version;
  if (name.empty()) name = analyzer_name, version = analyzer_version;
  ScannerCheck check;
  if (!name.empty()) {
    check.annotations.emplace_back(kAnnotationToolName, name);
    if (!version.empty()) check.annotations.emplace_back(kAnnotationToolVersion, version);
  }
  return check;
}

base::Result<ScannerCheck> Scorecard(std::string_view bytes, const base::Result<Json>& doc,
                                     const base::Logger& logger, const ScannerOptions& options) {
  constexpr std::string_view kInvalid = "invalid OpenSSF Scorecard report file";
  std::string version;
  std::optional<double> score;
  auto decoded = [&]() -> base::Status {
    if (!doc) return base::Fail(doc.error());
    if (doc->is_null()) return base::Ok();
    TRY(WantObject(*doc, "result"));
    TRY(TextMember(*doc, "date"));
    score = TRY(NumberMember(*doc, "score"));
    if (const Json* repo = TRY(ObjectMember(*doc, "repo"))) {
      TRY(CheckMembers(*repo, {{"name", Want::kText}, {"commit", Want::kText}}));
    }
    if (const Json* scorecard = TRY(ObjectMember(*doc, "scorecard"))) {
      version = TRY(TextMember(*scorecard, "version")).value_or("");
      TRY(TextMember(*scorecard, "commit"));
    }
    if (const Json* checks = TRY(ArrayMember(*doc, "checks"))) {
      for (const Json& c : *checks) {
        if (c.is_null()) continue;
        TRY(WantObject(c, "checks"));
        TRY(CheckMembers(c, {{"name", Want::kText}, {"score", Want::kInteger}}));
      }
    }
    return base::Ok();
  }();
  // Each refusal says why, as the other readers do.
  if (!decoded) {
    logger.Debug("error decoding file", {{"error", decoded.error()}});
    return base::Fail(RefusedAsNotOfKind(kInvalid, decoded.error()));
  }
  if (version.empty()) {
    return base::Fail(
        RefusedAsNotOfKind(kInvalid, base::Error::New("no scorecard version (scorecard.version)")));
  }

  auto tree = jsonschema::Document::Parse(std::string(bytes));
  if (!tree) return base::Fail(RefusedAsNotOfKind(kInvalid, tree.error()));
  if (auto valid = schemavalidators::ValidateOSSFScorecard((*tree)->Root(), "v2"); !valid) {
    if (!options.no_strict_validation) {
      logger.Debug("error validating OpenSSF Scorecard report", {{"error", valid.error()}});
      logger.Info("you can disable strict validation to skip schema validation");
      return base::Fail(RefusedAsNotOfKind(kInvalid, valid.error()));
    }
    logger.Warn("error validating OpenSSF Scorecard report, strict validation disabled, continuing",
                {{"error", valid.error()}});
  }
  ScannerCheck check{{{kAnnotationToolName, "scorecard"}, {kAnnotationToolVersion, version}}};
  if (score) check.annotations.emplace_back(kAnnotationScorecardScore, FormatScore(*score));
  return check;
}

}  // namespace

std::string FormatScore(double score) {
  // Plain decimal notation with the fewest digits that read back the same.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

base::Result<ScannerCheck> CheckScannerReport(MaterialKind kind, std::string_view bytes,
                                              const base::Logger& logger,
                                              const ScannerOptions& options) {
  auto doc = ParseReport(bytes);
  switch (kind) {
    case ContractMaterialKind::GITLEAKS_JSON:
      if (!doc) return base::Fail(NotScannerReport("invalid gitleaks report file"));
      return Gitleaks(*doc, logger);
    case ContractMaterialKind::BLACKDUCK_SCA_JSON:
      if (!doc) {
        logger.Debug("error decoding file: " + doc.error().Message());
        return base::Fail(NotScannerReport("invalid Blackduck SCA scan"));
      }
      return Blackduck(*doc);
    case ContractMaterialKind::TWISTCLI_SCAN_JSON:
      if (!doc) {
        logger.Debug("error decoding file", {{"error", doc.error()}});
        return base::Fail(NotScannerReport("invalid twistcli scan file"));
      }
      return TwistCLI(*doc);
    case ContractMaterialKind::YELP_DETECT_SECRETS_BASELINE:
      if (!doc) return base::Fail(NotScannerReport("invalid detect-secrets baseline file"));
      return DetectSecrets(*doc, logger);
    case ContractMaterialKind::OVERSECURED_JSON:
      if (!doc) return base::Fail(NotScannerReport("invalid Oversecured JSON report"));
      return Oversecured(*doc, logger);
    case ContractMaterialKind::GHAS_CODE_SCAN:
      return GHAS(doc, kGHASCodeScan, logger);
    case ContractMaterialKind::GHAS_SECRET_SCAN:
      return GHAS(doc, kGHASSecretScan, logger);
    case ContractMaterialKind::GHAS_DEPENDENCY_SCAN:
      return GHAS(doc, kGHASDependencyScan, logger);
    case ContractMaterialKind::GITLAB_SECURITY_REPORT:
      return Gitlab(doc);
    case ContractMaterialKind::OSSF_SCORECARD_JSON:
      return Scorecard(bytes, doc, logger, options);
    default:
      return base::Fail("not a scanner report kind");
  }
}

base::Result<std::unique_ptr<ScannerCrafter>> NewScannerCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger,
                                                                ScannerOptions options) {
  static constexpr std::pair<MaterialKind, std::string_view> kRefusals[] = {
      {ContractMaterialKind::GITLEAKS_JSON, "material type is not a Gitleaks Report"},
      {ContractMaterialKind::BLACKDUCK_SCA_JSON,
       "material type is not Blackduck SCA report in JSON format"},
      {ContractMaterialKind::TWISTCLI_SCAN_JSON, "material type is not a twistcli scan"},
      {ContractMaterialKind::YELP_DETECT_SECRETS_BASELINE,
       "material type is not a detect-secrets baseline"},
      {ContractMaterialKind::OVERSECURED_JSON, "material type is not an Oversecured JSON report"},
      {ContractMaterialKind::GHAS_CODE_SCAN, "material type is not GHAS Code Scan file"},
      {ContractMaterialKind::GHAS_SECRET_SCAN, "material type is not GHAS Secret Scan file"},
      {ContractMaterialKind::GHAS_DEPENDENCY_SCAN,
       "material type is not GHAS Dependency Scan file"},
      {ContractMaterialKind::GITLAB_SECURITY_REPORT,
       "material type is not a Gitlab Security Report"},
      {ContractMaterialKind::OSSF_SCORECARD_JSON, "material type is not OSSF_SCORECARD_JSON"},
  };
  bool known = false;
  for (const auto& [kind, refusal] : kRefusals) known = known || kind == material.type();
  if (!known) return base::Fail("material type is not a supported scanner report");
  return std::make_unique<ScannerCrafter>(CrafterCommon{logger, material}, backend, options);
}

base::Result<CraftResult> ScannerCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  if (common_.input.type() == ContractMaterialKind::OSSF_SCORECARD_JSON) {
    common_.logger.Debug("decoding OpenSSF Scorecard report", {{"path", path}});
  }
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  auto check = TRY(CheckScannerReport(common_.input.type(), *bytes, common_.logger, options_));
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  auto& ann = *res.material.mutable_annotations();
  for (const auto& [key, value] : check.annotations) ann[std::string(key)] = value;
  return res;
}

}  // namespace qb::materials
