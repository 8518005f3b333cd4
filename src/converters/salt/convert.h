// Salt Security data to documents: the inventory evidence (JSON) and the
// SARIF report of posture gaps and attackers.
//
//   salt::FetchedData data = TRY(salt::Fetch(opts, logger));
//   salt::TransformResult ev = TRY(salt::Transform(data, version, sarif::Now()));
//   salt::TransformResult report = TRY(salt::TransformSARIF(data, version, sarif::Now()));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "converters/salt/client.h"
#include "converters/sarif/report.h"

namespace qb::converters::salt {

struct FetchedData {
  std::string base_url;
  std::optional<std::vector<Endpoint>> endpoints;
  std::optional<std::vector<PostureGap>> posture_gaps;
  std::optional<std::vector<Attacker>> attackers;
  std::vector<std::string> labels;
  std::string host_filter, source_type, source;
  std::string fetched_at;
};

struct TransformSummary {
  int total_endpoints = 0, unique_hosts = 0, unique_labels = 0;
  int total_posture_gaps = 0, total_attackers = 0, total_rules = 0, total_cwes = 0;
};

struct TransformResult {
  std::string content;
  std::string content_type;
  TransformSummary summary;
};

// `client_options` are added after the ones the options ask for (tests).
base::Result<FetchedData> Fetch(const FetchOptions& opts, const base::Logger& logger,
                                std::vector<ClientOption> client_options = {});

base::Result<TransformResult> Transform(const FetchedData* data, std::string_view version,
                                        const sarif::ZonedTime& at);
base::Result<TransformResult> TransformSARIF(const FetchedData* data, std::string_view version,
                                             const sarif::ZonedTime& at);
base::Result<std::string> ToEvidence(const FetchedData* data, std::string_view version,
                                     const sarif::ZonedTime& at);
base::Result<base::Json> ToSARIF(const FetchedData* data);

// The pieces of the report, exposed for tests and the fuzz target.
std::string MapSeverityToLevel(std::string_view severity);
std::string MapSeverityToScore(std::string_view severity);
// The bare CWE number of a gap's "cweId"; empty for none.
std::string ParseCWEID(std::string_view cwe_id);
std::string SlugifyRuleID(std::string_view prefix, std::string_view name);

}  // namespace qb::converters::salt
