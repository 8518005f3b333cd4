#include "materials/scanners/scanner_crafters.h"

#include <cctype>

#include "base/files.h"
#include "materials/report_json.h"

namespace qb::materials {

namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;

base::Error NotOfKind(std::string_view message) {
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
    if (!decoded) return base::Fail(NotOfKind("invalid gitleaks report file"));
  }
  if (empty) {
    logger.Debug("Accepting an empty report.");
  } else if (first_fingerprint.empty()) {
    return base::Fail(NotOfKind("'Fingerprint' field not found in gitleaks report"));
  }
  return ScannerCheck{{{kAnnotationToolName, "gitleaks"}}};
}

base::Result<ScannerCheck> Blackduck(const Json& doc) {
  if (!doc.is_null() && !doc.is_object())
    return base::Fail(NotOfKind("invalid Blackduck SCA scan"));
  for (auto name :
       {"detailedVulnerabilities", "detailedProjectVersionCustomFields", "detailedCodeLocations"}) {
    if (!Present(doc, name)) return base::Fail(NotOfKind("invalid Blackduck SCA scan"));
  }
  return ScannerCheck{};
}

base::Result<ScannerCheck> TwistCLI(const Json& doc) {
  std::optional<std::string> console;
  if (!doc.is_null()) {
    auto url = doc.is_object() ? TextMember(doc, "consoleURL")
                               : base::Result<std::optional<std::string>>(std::nullopt);
    if (!doc.is_object() || !url) return base::Fail(NotOfKind("invalid twistcli scan file"));
    console = *url;
  }
  if (!Present(doc, "results") || console.value_or("").empty()) {
    return base::Fail(NotOfKind("invalid twistcli scan file"));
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
  if (!decoded) return base::Fail(NotOfKind("invalid detect-secrets baseline file"));
  if (version.empty() || !plugins || !results) {
    return base::Fail(NotOfKind("missing required detect-secrets baseline fields"));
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
  if (!decoded) return base::Fail(NotOfKind("invalid Oversecured JSON report"));
  if (scan_id.empty()) return base::Fail(NotOfKind("missing scan id in Oversecured report"));
  if (platform.empty()) return base::Fail(NotOfKind("missing app platform in Oversecured report"));
  std::string lower = platform;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "android" && lower != "ios") {
    logger.Debug("unfamiliar Oversecured app platform", {{"platform", platform}});
  }
  if (!vulnerabilities)
    return base::Fail(NotOfKind("missing vulnerabilities in Oversecured report"));
  // Kept as raw text: compact, so its first byte tells an array or null.
  char first = vulnerabilities->front();
  if (first != '[' && first != 'n') {
    return base::Fail(NotOfKind("vulnerabilities is not an array in Oversecured report"));
  }
  return ScannerCheck{{{kAnnotationToolName, "oversecured"}}};
}

}  // namespace

base::Result<ScannerCheck> CheckScannerReport(MaterialKind kind, std::string_view bytes,
                                              const base::Logger& logger) {
  auto doc = ParseReport(bytes);
  switch (kind) {
    case Kind::GITLEAKS_JSON:
      if (!doc) return base::Fail(NotOfKind("invalid gitleaks report file"));
      return Gitleaks(*doc, logger);
    case Kind::BLACKDUCK_SCA_JSON:
      if (!doc) {
        logger.Debug("error decoding file: " + doc.error().Message());
        return base::Fail(NotOfKind("invalid Blackduck SCA scan"));
      }
      return Blackduck(*doc);
    case Kind::TWISTCLI_SCAN_JSON:
      if (!doc) {
        logger.Debug("error decoding file", {{"error", doc.error()}});
        return base::Fail(NotOfKind("invalid twistcli scan file"));
      }
      return TwistCLI(*doc);
    case Kind::YELP_DETECT_SECRETS_BASELINE:
      if (!doc) return base::Fail(NotOfKind("invalid detect-secrets baseline file"));
      return DetectSecrets(*doc, logger);
    case Kind::OVERSECURED_JSON:
      if (!doc) return base::Fail(NotOfKind("invalid Oversecured JSON report"));
      return Oversecured(*doc, logger);
    default:
      return base::Fail("not a scanner report kind");
  }
}

base::Result<std::unique_ptr<ScannerCrafter>> NewScannerCrafter(const ContractMaterial& material,
                                                                const api::CASBackend& backend,
                                                                const base::Logger& logger) {
  static constexpr std::pair<MaterialKind, std::string_view> kRefusals[] = {
      {Kind::GITLEAKS_JSON, "material type is not a Gitleaks Report"},
      {Kind::BLACKDUCK_SCA_JSON, "material type is not Blackduck SCA report in JSON format"},
      {Kind::TWISTCLI_SCAN_JSON, "material type is not a twistcli scan"},
      {Kind::YELP_DETECT_SECRETS_BASELINE, "material type is not a detect-secrets baseline"},
      {Kind::OVERSECURED_JSON, "material type is not an Oversecured JSON report"},
  };
  bool known = false;
  for (const auto& [kind, refusal] : kRefusals) known = known || kind == material.type();
  if (!known) return base::Fail("material type is not a supported scanner report");
  return std::make_unique<ScannerCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> ScannerCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Wrap("can't open the file", bytes.error()));
  auto check = TRY(CheckScannerReport(common_.input.type(), *bytes, common_.logger));
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  auto& ann = *res.material.mutable_annotations();
  for (const auto& [key, value] : check.annotations) ann[std::string(key)] = value;
  return res;
}

}  // namespace qb::materials
