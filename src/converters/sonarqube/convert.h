// SonarQube findings to SARIF 2.1.0: options check, fetch (issues, hotspots,
// CWE enrichment) and the report with rules, OWASP tags, severity scores and
// the CWE taxonomy.
//
//   TRY(sonarqube::Validate(opts));
//   auto data = TRY(sonarqube::Fetch(opts, logger));
//   auto out = TRY(sonarqube::Transform(&data, version, sarif::Now()));
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "converters/jsonio.h"
#include "converters/sarif/report.h"
#include "converters/sonarqube/client.h"

namespace qb::converters::sonarqube {

struct FetchOptions {
  std::string url, project_key, branch, token;
  std::vector<std::string> impact_severities, software_qualities, rules, hotspot_priorities,
      issue_statuses, categories;
  bool enrich_cwes = false;
  bool insecure = false;
};

struct FetchedData {
  std::string server_version, server_url, project_key, branch;
  std::vector<Issue> issues;
  std::vector<Hotspot> hotspots;
  std::map<std::string, RuleDetails> rule_cache;
};

struct TransformSummary {
  int total_results = 0, total_rules = 0, total_cwes = 0;
};

struct TransformResult {
  std::string content;
  std::string content_type;
  TransformSummary summary;
};

base::Status Validate(const FetchOptions& opts);
// `client_options` are added after the ones the options ask for (tests).
base::Result<FetchedData> Fetch(const FetchOptions& opts, const base::Logger& logger,
                                std::vector<ClientOption> client_options = {});
base::Result<TransformResult> Transform(const FetchedData* data, std::string_view version,
                                        const sarif::ZonedTime& at);
base::Result<base::Json> ToSARIF(const FetchedData* data);

// Writes the document of Transform to `sink` piece by piece, for reports
// too large to hold in memory whole; a failure of `sink` ends the writing.
base::Result<TransformSummary> WriteSARIF(const FetchedData* data, std::string_view version,
                                          const sarif::ZonedTime& at, const Sink& sink);

// HTML tags and every "<" and ">" removed, the rest trimmed; entities kept.
std::string StripHTMLTags(std::string_view html);
std::vector<std::string> OWASPTagsFromSecurityStandards(
    const std::map<std::string, std::vector<std::string>>& standards);

}  // namespace qb::converters::sonarqube
