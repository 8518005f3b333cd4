// The Salt Security REST client: the endpoint inventory, posture gaps and
// attackers, each fetched in pages of 100 with retries on 429, 5xx and
// transport failures, merged over several labels or statuses.
//
//   salt::Client c(url, token, {salt::WithLogger(log)});
//   auto endpoints = TRY(c.FetchEndpoints({"prod"}, "", "", ""));
//   auto gaps = salt::FilterPostureGapsByEndpointScope(TRY(c.FetchPostureGaps(...)), endpoints);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "converters/http/client.h"
#include "converters/http/rest_client.h"

namespace qb::converters::salt {

struct FetchOptions {
  std::string url;
  std::string token;
  std::vector<std::string> labels;
  std::string host_filter;
  bool insecure = false;
  std::vector<std::string> severities;
  std::vector<std::string> gap_statuses;
  std::vector<std::string> attacker_statuses;
  std::string source_type;
  std::string source;
  std::vector<std::string> categories;
};

// Fails on the first missing setting: the URL, then the token.
base::Status Validate(const FetchOptions& opts);

struct EndpointLabel {
  std::string label_id, rule_id, label_value, rule_type, rule_name;
};

using TextList = std::optional<std::vector<std::string>>;
using LabelList = std::optional<std::vector<EndpointLabel>>;

struct Endpoint {
  std::string id, host, api_path, method;
  TextList source_types, sources;
  std::string detected_date, last_activity;
  LabelList labels;
  int64_t posture_gap_count = 0, attackers_count = 0;
  TextList api_types;
  std::optional<base::Json> risk_score, internet_facing;
  TextList protocol;
  std::optional<base::Json> is_sensitive, is_authenticated;
  TextList authentication_types;
  std::optional<base::Json> traffic_1d, traffic_7d, traffic_30d;
};

struct PostureGap {
  std::string posture_gap_id, severity, status, gap_name, host, method, endpoint_path, description,
      remediation_suggestion, cwe_id;
  LabelList endpoint_labels;
  std::string detected, last_activity, posture_gap_link;
};

struct ClassificationLabel {
  std::string classification;
  int64_t ranking = 0;
};

struct Attacker {
  std::string rules_severity;
  TextList violation_categories;
  std::vector<ClassificationLabel> classification_labels;
  std::string api_id, api_name;
  int64_t attack_steps_count = 0;
  std::string time_detected, last_activity;
  LabelList labels;
};

// One page of a list answer.
template <class T>
struct Page {
  std::vector<T> items;
  int64_t start_offset = 0, end_offset = 0;
};

// Decoders of one answer body (exposed for the fuzz target).
base::Result<Page<Endpoint>> DecodeEndpoints(std::string_view body);
base::Result<Page<PostureGap>> DecodePostureGaps(std::string_view body);
base::Result<Page<Attacker>> DecodeAttackers(std::string_view body);

// A Salt answer with a status other than 200.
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

// Pages of one list end here (100,000 records) with an error, as a
// SonarQube list does: a server inventing records for ever is read a
// thousand times at most. A page that brings no record not seen before ends
// its list without one: a server that answers every offset with the same
// page would otherwise be read that many times over.
inline constexpr int64_t kMaxPages = 1000;

class Client : public http::RestClient {
 public:
  Client(std::string_view base_url, std::string token, std::vector<ClientOption> options = {});

  base::Result<std::vector<Endpoint>> FetchEndpoints(const std::vector<std::string>& labels,
                                                     const std::string& host_filter,
                                                     const std::string& source_type,
                                                     const std::string& source);
  base::Result<std::vector<PostureGap>> FetchPostureGaps(const std::vector<std::string>& labels,
                                                         const std::vector<std::string>& severities,
                                                         const std::vector<std::string>& statuses);
  base::Result<std::vector<Attacker>> FetchAttackers(const std::vector<std::string>& statuses);

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  base::Result<std::string> Get(const std::string& path, const Query& query);
  base::Result<std::string> Post(const std::string& path, std::string body);
  base::Result<std::string> Send(http::Request req, const std::string& path);
  template <class T, class Request, class Decode, class Id>
  base::Result<std::vector<T>> Paginate(std::string_view kind, Request&& request, Decode&& decode,
                                        Id&& id, bool log_offsets);
};

std::vector<PostureGap> FilterPostureGapsByEndpointScope(const std::vector<PostureGap>& gaps,
                                                         const std::vector<Endpoint>& endpoints);
std::vector<Attacker> FilterAttackersByEndpointIDs(const std::vector<Attacker>& attackers,
                                                   const std::vector<Endpoint>& endpoints);

}  // namespace qb::converters::salt
