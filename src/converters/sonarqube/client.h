// The SonarQube REST client (server version, issues, hotspots, rules) and
// the enricher that gives each finding the CWE identifiers of its rule.
//
//   sonarqube::Client c(url, token, {sonarqube::WithLogger(log)});
//   auto issues = TRY(c.FetchIssues("proj", "main", {"HIGH"}, {"SECURITY"}, {"OPEN"}, {}));
//   sonarqube::Enricher e(c, log);
//   e.EnrichIssues(issues);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "converters/http/client.h"
#include "converters/http/rest_client.h"

namespace qb::converters::sonarqube {

struct Impact {
  std::string software_quality;
  std::string severity;
};

struct TextRange {
  int64_t start_line = 0, end_line = 0, start_offset = 0, end_offset = 0;
};

struct Issue {
  std::string key, rule, severity, component, project;
  int64_t line = 0;
  std::string hash;
  std::optional<TextRange> text_range;
  std::string status, message;
  std::vector<std::string> tags;
  std::string type;
  std::vector<Impact> impacts;
  std::vector<std::string> cwes;  // filled by the enricher
};

struct Hotspot {
  std::string key, rule, component, project;
  int64_t line = 0;
  std::optional<TextRange> text_range;
  std::string status, message, vulnerability_probability;
  std::vector<std::string> cwes;  // filled by the enricher
};

struct Paging {
  int64_t page_index = 0, page_size = 0, total = 0;
};

struct DescriptionSection {
  std::string key, content;
};

struct RuleDetails {
  std::string key, name, severity;
  std::map<std::string, std::vector<std::string>> security_standards;
  std::vector<std::string> sys_tags, tags;
  std::vector<Impact> impacts;
  std::vector<DescriptionSection> description_sections;
};

struct IssuesPage {
  Paging paging;
  std::vector<Issue> issues;
};
struct HotspotsPage {
  Paging paging;
  std::vector<Hotspot> hotspots;
};

// Decoders of one answer body (exposed for the fuzz target).
base::Result<IssuesPage> DecodeIssues(std::string_view body);
base::Result<HotspotsPage> DecodeHotspots(std::string_view body);
base::Result<RuleDetails> DecodeRule(std::string_view body);

// A SonarQube answer with a status other than 200.
struct APIError {
  int status_code = 0;
  std::string body;
  std::string path;
  std::string Message() const;
};
base::Error MakeAPIError(int status, std::string body, std::string path);

using http::ClientOption;
using http::WithCAFile;
using http::WithInsecure;
using http::WithLogger;
using http::WithMaxPages;
using http::WithSleeper;
using http::WithTimeLimit;

// Pages of one list end here (500,000 records at 500 a page) with an error.
inline constexpr int64_t kMaxPages = 1000;

class Client : public http::RestClient {
 public:
  Client(std::string_view base_url, std::string token, std::vector<ClientOption> options = {});

  base::Result<std::string> FetchServerVersion();
  base::Result<std::vector<Issue>> FetchIssues(const std::string& project,
                                               const std::string& branch,
                                               const std::vector<std::string>& impact_severities,
                                               const std::vector<std::string>& software_qualities,
                                               const std::vector<std::string>& statuses,
                                               const std::vector<std::string>& rules);
  base::Result<std::vector<Hotspot>> FetchHotspots(const std::string& project,
                                                   const std::string& branch,
                                                   const std::vector<std::string>& priorities,
                                                   const std::vector<std::string>& statuses);
  base::Result<RuleDetails> FetchRuleDetails(const std::string& rule_key);

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  base::Result<std::string> Get(const std::string& path, const Query& query);
};

// CWE identifiers of a rule: its "cwe" security standard, else the CWE-n
// patterns of its tags, else those of its description sections.
std::vector<std::string> ExtractCWEs(const RuleDetails* rule);

class Enricher {
 public:
  Enricher(Client& client, base::Logger logger) : client_(client), logger_(std::move(logger)) {}
  void EnrichIssues(std::vector<Issue>& issues);
  void EnrichHotspots(std::vector<Hotspot>& hotspots);
  const std::map<std::string, RuleDetails>& RuleCache() const { return cache_; }
  // The cache handed over whole; the enricher is empty afterwards.
  std::map<std::string, RuleDetails> TakeRuleCache() {
    std::map<std::string, RuleDetails> out;
    out.swap(cache_);
    cwes_.clear();
    return out;
  }

 private:
  // The CWE identifiers of a rule, fetched on first use; null when the
  // fetch failed (and is tried again for the next record).
  const std::vector<std::string>* CWEs(const std::string& key, std::string_view what);
  Client& client_;
  base::Logger logger_;
  std::map<std::string, RuleDetails> cache_;
  std::unordered_map<std::string, std::vector<std::string>> cwes_;  // ExtractCWEs of cache_
};

}  // namespace qb::converters::sonarqube
