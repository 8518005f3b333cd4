/*
 * Fetches the categories asked for into a FetchedData and turns that into two documents: inventory
 * evidence in JSON and a SARIF report of findings. In Fetch the endpoints come first, because the
 * posture gaps and attackers are narrowed down by them. Transform and TransformSARIF wrap
 * ToEvidence and ToSARIF and add the content type and summary counts. While ToSARIF writes results
 * it collects their rules in a RuleIndex, and it writes the rules into the report after the last
 * result, since later findings can still add CWEs to a rule.
 */
#include "converters/salt/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "converters/jsonio.h"
#include "converters/text.h"

namespace qb::converters::salt {

namespace {

// A list that was absent becomes null, while one that was present but empty stays [], so the
// evidence keeps the difference.
base::Json TextsOrNull(const TextList& l) {
  if (!l) return nullptr;
  return base::Json(*l);
}

base::Json LabelsOrNull(const LabelList& l) {
  if (!l) return nullptr;
  // Starts as an array so that a present list without labels gives [] and not null.
  base::Json out = base::Json::array();
  for (const EndpointLabel& x : *l)
    out.push_back({{"labelId", x.label_id},
                   {"ruleId", x.rule_id},
                   {"labelValue", x.label_value},
                   {"ruleType", x.rule_type},
                   {"ruleName", x.rule_name}});
  return out;
}

// Missing values are written in two ways. Text lists and labels keep their key and become null.
// The raw values, such as riskScore, lose their key when they were absent, and a null that was
// sent is written as null.
base::Json EndpointJSON(const Endpoint& e) {
  base::Json j = base::Json::object();
  j["id"] = e.id;
  j["host"] = e.host;
  j["apiPath"] = e.api_path;
  j["method"] = e.method;
  j["sourceTypes"] = TextsOrNull(e.source_types);
  j["sources"] = TextsOrNull(e.sources);
  j["detectedDate"] = e.detected_date;
  j["lastActivity"] = e.last_activity;
  j["labels"] = LabelsOrNull(e.labels);
  j["postureGapCount"] = e.posture_gap_count;
  j["attackersCount"] = e.attackers_count;
  j["apiTypes"] = TextsOrNull(e.api_types);
  if (e.risk_score) j["riskScore"] = *e.risk_score;
  if (e.internet_facing) j["internetFacing"] = *e.internet_facing;
  j["protocol"] = TextsOrNull(e.protocol);
  if (e.is_sensitive) j["isSensitive"] = *e.is_sensitive;
  if (e.is_authenticated) j["isAuthenticated"] = *e.is_authenticated;
  j["authenticationTypes"] = TextsOrNull(e.authentication_types);
  if (e.traffic_1d) j["traffic1D"] = *e.traffic_1d;
  if (e.traffic_7d) j["traffic7D"] = *e.traffic_7d;
  if (e.traffic_30d) j["traffic30D"] = *e.traffic_30d;
  return j;
}

// What the findings of one rule have in common. The texts and the severity come from the first
// finding; `cwes` alone grows later. It holds identifiers without "CWE-", which BuildRule puts
// back for the tags.
struct RuleEntry {
  std::string id, name;
  std::vector<std::string> cwes;
  std::string severity, description, remediation;
};

// Entries are appended and never moved or removed, so a position handed out by Add stays right as
// the rule index of a result, provided the rules are written in the order of entries().
class RuleIndex {
 public:
  // Returns the position of the rule, new or known. For a known id the later name, severity and
  // texts are ignored: with gaps of severity HIGH and then LOW under one name, the rule keeps
  // "error" and 8.0, while the second result carries its own level "note".
  size_t Add(const std::string& id, const std::string& name, const std::vector<std::string>& cwes,
             const std::string& severity, const std::string& description,
             const std::string& remediation) {
    auto it = pos_.find(id);
    if (it == pos_.end()) {
      // The size before the push is the position the new entry gets, so this must come before
      // push_back.
      pos_.emplace(id, entries_.size());
      entries_.push_back({id, name, cwes, severity, description, remediation});
      seen_.insert(cwes.begin(), cwes.end());
      return entries_.size() - 1;
    }
    // A later finding of the rule adds the CWEs the rule does not list yet.
    RuleEntry& e = entries_[it->second];
    for (const std::string& c : cwes) {
      seen_.insert(c);
      if (std::find(e.cwes.begin(), e.cwes.end(), c) == e.cwes.end()) e.cwes.push_back(c);
    }
    return it->second;
  }
  const std::vector<RuleEntry>& entries() const { return entries_; }
  // Ascending byte order.
  const std::set<std::string>& seen() const { return seen_; }

 private:
  std::vector<RuleEntry> entries_;
  // Rule id to position in entries_; the two are extended together in Add.
  std::unordered_map<std::string, size_t> pos_;
  // The CWEs of all the rules together, each once, from which the report's taxonomy is built.
  std::set<std::string> seen_;
};

// Empty texts leave their key out, so an attacker rule, added without description or remediation,
// has neither fullDescription nor help. Tags appear only when there are CWEs, but relationships is
// written even when empty.
base::Json BuildRule(const RuleEntry& e) {
  base::Json r = base::Json::object();
  r["id"] = e.id;
  if (!e.name.empty()) r["shortDescription"] = {{"text", e.name}};
  if (!e.description.empty()) r["fullDescription"] = {{"text", e.description}};
  if (!e.remediation.empty()) r["help"] = {{"text", e.remediation}};
  // The level is the rule's default, taken from its first finding; results state their own. A rank
  // of -1 is SARIF's value for "not set".
  r["defaultConfiguration"] = {
      {"enabled", true}, {"level", MapSeverityToLevel(e.severity)}, {"rank", -1}};
  base::Json props = {{"security-severity", MapSeverityToScore(e.severity)}};
  if (!e.cwes.empty()) {
    base::Json tags = base::Json::array();
    for (const auto& c : e.cwes) tags.push_back("CWE-" + c);
    props["tags"] = std::move(tags);
  }
  r["properties"] = std::move(props);
  base::Json rel = base::Json::array();
  for (const auto& c : e.cwes)
    rel.push_back({{"kinds", {"superset"}}, {"target", sarif::CWEReference(c)}});
  r["relationships"] = std::move(rel);
  return r;
}

// The uri holds a name and not a file: "/a@h" for a gap on path /a of host h, the API name for an
// attacker. The -1 values are SARIF's defaults for an id or index that is not set.
base::Json Location(const std::string& uri) {
  return {{"annotations", base::Json::array()},
          {"id", -1},
          {"logicalLocations", base::Json::array()},
          {"physicalLocation", {{"artifactLocation", {{"index", -1}, {"uri", uri}}}}},
          {"relationships", base::Json::array()}};
}

// The label with the lowest ranking names the rule, and the strict comparison lets the earlier one
// win a tie: bot 2, scraper 1, probe 1 gives "scraper". The fixed name for an attacker without
// labels puts all of those under one rule.
std::string AttackerRuleName(const Attacker& a) {
  if (a.classification_labels.empty()) return "unknown-attacker";
  const ClassificationLabel* best = &a.classification_labels[0];
  for (const auto& l : a.classification_labels)
    if (l.ranking < best->ranking) best = &l;
  return best->classification;
}

}  // namespace

// Case does not matter. MEDIUM, an empty severity and any unknown word end in "warning".
std::string MapSeverityToLevel(std::string_view severity) {
  std::string s = Upper(severity);
  if (s == "CRITICAL" || s == "HIGH") return "error";
  if (s == "LOW" || s == "INFO") return "note";
  return "warning";
}

// An unknown severity scores "0.0" although its level is "warning", so the two mappings do not run
// in parallel there.
std::string MapSeverityToScore(std::string_view severity) {
  static const std::map<std::string, std::string, std::less<>> kScores = {
      {"CRITICAL", "9.5"}, {"HIGH", "8.0"}, {"MEDIUM", "5.5"}, {"LOW", "2.0"}, {"INFO", "0.5"}};
  auto it = kScores.find(Upper(severity));
  return it == kScores.end() ? "0.0" : it->second;
}

// Trimming comes first, as the prefix is looked for at position 0 only: " cwe-79 " gives "79". A
// bare "CWE-" gives the empty string, which callers take as no CWE.
std::string ParseCWEID(std::string_view cwe_id) {
  std::string s = Upper(TrimSpace(cwe_id));
  if (s.rfind("CWE-", 0) == 0) s.erase(0, 4);
  return s;
}

// A run of other characters becomes one dash, written when the next letter or digit arrives, so no
// dash starts or ends the slug. With prefix "gap", "Missing Auth (v2)!" gives
// "salt-gap-missing-auth-v2". Names that differ only in case or punctuation get the same id and so
// share a rule.
std::string SlugifyRuleID(std::string_view prefix, std::string_view name) {
  std::string slug;
  bool pending_dash = false;
  for (char ch : Lower(name)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (pending_dash && !slug.empty()) slug += '-';
      pending_dash = false;
      slug += ch;
    } else {
      pending_dash = true;
    }
  }
  // A multi-byte letter is one run of other characters, whatever its length.
  if (slug.empty()) slug = "unknown";
  return fmt::format("salt-{}-{}", prefix, slug);
}

// The first failing request ends the whole fetch with its error; no partly filled data is
// returned. Lists that were not asked for stay unset, which differs from a list that was fetched
// and came back empty.
base::Result<FetchedData> Fetch(const FetchOptions& opts, const base::Logger& logger,
                                std::vector<ClientOption> client_options) {
  std::vector<ClientOption> options = {WithLogger(logger)};
  if (opts.insecure) options.push_back(WithInsecure());
  for (auto& o : client_options) options.push_back(std::move(o));
  Client client(opts.url, opts.token, std::move(options));

  std::unordered_set<std::string> categories;
  // Category names match in any case, and a name not looked up below has no effect.
  for (const auto& c : opts.categories) categories.insert(Lower(c));
  FetchedData data;
  // Taken before the first request, so it marks the start of the fetch.
  data.fetched_at = sarif::FormatTime(sarif::Now());
  data.base_url = opts.url;
  data.labels = opts.labels;
  data.host_filter = opts.host_filter;
  data.source_type = opts.source_type;
  data.source = opts.source;
  // The gap request has no parameter for the source or its type, so those filters can reach gaps
  // only by way of the endpoint list.
  const bool scoped = !opts.source_type.empty() || !opts.source.empty();
  const bool gaps = categories.count("posture-gaps") > 0;
  const bool attackers = categories.count("attackers") > 0;

  // Must cover each use of *data.endpoints below: the gap filter when scoped and the attacker
  // filter in every case. Otherwise an unset optional would be dereferenced. Endpoints fetched for
  // that reason alone still end up in the data.
  if (categories.count("inventory") || attackers || (gaps && scoped)) {
    logger.Info("fetching endpoint inventory...");
    auto eps = client.FetchEndpoints(opts.labels, opts.host_filter, opts.source_type, opts.source);
    if (!eps) return base::Fail(base::Wrap("fetching endpoints", eps.error()));
    logger.Info("fetched endpoints", {{"count", static_cast<unsigned long>(eps->size())}});
    data.endpoints = std::move(*eps);
  }
  if (gaps) {
    logger.Info("fetching posture gaps...");
    auto got = client.FetchPostureGaps(opts.labels, opts.severities, opts.gap_statuses);
    if (!got) return base::Fail(base::Wrap("fetching posture gaps", got.error()));
    if (scoped) {
      // Read now, because the next statement replaces the list and the log shows both counts.
      size_t before = got->size();
      *got = FilterPostureGapsByEndpointScope(*got, *data.endpoints);
      logger.Info("scoped posture gaps to filtered inventory",
                  {{"before", static_cast<unsigned long>(before)},
                   {"after", static_cast<unsigned long>(got->size())}});
    }
    logger.Info("fetched posture gaps", {{"count", static_cast<unsigned long>(got->size())}});
    data.posture_gaps = std::move(*got);
  }
  if (attackers) {
    logger.Info("fetching attackers...");
    auto got = client.FetchAttackers(opts.attacker_statuses);
    if (!got) return base::Fail(base::Wrap("fetching attackers", got.error()));
    // Attackers are requested by status alone, so the label, host and source filters take effect
    // here, whether or not `scoped` is set.
    data.attackers = FilterAttackersByEndpointIDs(*got, *data.endpoints);
    logger.Info("fetched attackers (filtered)",
                {{"count", static_cast<unsigned long>(data.attackers->size())}});
  }
  return data;
}

// Filters that were not set are left out, so an unfiltered fetch shows an empty object. Data
// without endpoints still gives a document, with a total of 0 and an empty list.
base::Result<std::string> ToEvidence(const FetchedData* data, std::string_view version,
                                     const sarif::ZonedTime& at) {
  if (!data) return base::Fail("fetched data is nil");
  base::Json filters = base::Json::object();
  if (!data->labels.empty()) filters["labels"] = data->labels;
  if (!data->host_filter.empty()) filters["host_filter"] = data->host_filter;
  if (!data->source_type.empty()) filters["source_type_filter"] = data->source_type;
  if (!data->source.empty()) filters["source_filter"] = data->source;
  base::Json endpoints = base::Json::array();
  if (data->endpoints)
    for (const Endpoint& e : *data->endpoints) endpoints.push_back(EndpointJSON(e));
  base::Json doc = base::Json::object();
  doc["quillbeam.material.evidence.id"] = "salt-api-inventory";
  doc["producer"] = sarif::NewProducerInfo(version, at, "salt").ToJSON();
  // Braced lists are evaluated from left to right, so size() is read before the list is moved away
  // in the last entry. Moving total_endpoints below it would count an emptied list.
  doc["data"] = {{"total_endpoints", endpoints.size()},
                 {"fetched_at", data->fetched_at},
                 {"filters", std::move(filters)},
                 {"endpoints", std::move(endpoints)}};
  return WriteDocument(doc);
}

// Each finding becomes one result that points to its rule by id and position. Gaps come before
// attackers, which also fixes the order of the rules. Producer details are not part of this
// report; TransformSARIF adds them.
base::Result<base::Json> ToSARIF(const FetchedData* data) {
  if (!data) return base::Fail("no data to transform");
  base::Json driver = sarif::NewToolComponent("Salt Security");
  driver["informationUri"] = data->base_url;
  base::Json report = sarif::NewReport(std::move(driver));
  // Refers into `report`, which must not be moved or replaced while the loops append.
  base::Json& results = sarif::Run(report)["results"];
  RuleIndex rules;
  if (data->posture_gaps) {
    for (const PostureGap& g : *data->posture_gaps) {
      std::string cwe = ParseCWEID(g.cwe_id);
      std::vector<std::string> cwes;
      if (!cwe.empty()) cwes.push_back(cwe);
      std::string id = SlugifyRuleID("gap", g.gap_name);
      size_t idx =
          rules.Add(id, g.gap_name, cwes, g.severity, g.description, g.remediation_suggestion);
      std::string where = g.endpoint_path + "@" + g.host;
      // The level follows this gap's own severity, which may differ from the rule's default when
      // several gaps share a name.
      base::Json r = sarif::NewResult(id, idx, MapSeverityToLevel(g.severity),
                                      g.gap_name + " \xE2\x80\x94 " + where);
      r["locations"].push_back(Location(where));
      if (!cwe.empty()) r["taxa"].push_back(sarif::CWEReference(cwe));
      base::Json props = {{"postureGapId", g.posture_gap_id},
                          {"status", g.status},
                          {"method", g.method},
                          {"detected", g.detected},
                          {"lastActivity", g.last_activity}};
      if (!g.posture_gap_link.empty()) props["postureGapLink"] = g.posture_gap_link;
      r["properties"] = std::move(props);
      results.push_back(std::move(r));
    }
  }
  if (data->attackers) {
    for (const Attacker& a : *data->attackers) {
      std::string name = AttackerRuleName(a);
      // The prefix keeps the two kinds apart: a gap and an attacker both named "bot" get
      // salt-gap-bot and salt-attacker-bot, and so two rules.
      std::string id = SlugifyRuleID("attacker", name);
      size_t idx = rules.Add(id, name, {}, a.rules_severity, "", "");
      std::string msg = "Attacker detected";
      if (a.violation_categories && !a.violation_categories->empty())
        msg = "Attacker detected: " + Join(*a.violation_categories, ", ");
      base::Json r = sarif::NewResult(id, idx, MapSeverityToLevel(a.rules_severity), msg);
      // Without an API name there is nothing to point at, so no location is added.
      if (!a.api_name.empty()) r["locations"].push_back(Location(a.api_name));
      base::Json props = {{"attackStepsCount", a.attack_steps_count},
                          {"timeDetected", a.time_detected},
                          {"lastActivity", a.last_activity}};
      if (a.violation_categories && !a.violation_categories->empty())
        props["violationCategories"] = *a.violation_categories;
      if (!a.api_id.empty()) props["apiId"] = a.api_id;
      r["properties"] = std::move(props);
      results.push_back(std::move(r));
    }
  }
  // Has to follow both loops, when the CWE lists are complete. The order of entries() must be
  // kept, as the results already hold positions in it.
  base::Json& d = sarif::Driver(report);
  for (const RuleEntry& e : rules.entries()) d["rules"].push_back(BuildRule(e));
  // A report without CWEs names no taxonomy. Index 0 refers to the taxonomy pushed here, so it
  // must remain the first in the run.
  if (!rules.seen().empty()) {
    sarif::Run(report)["taxonomies"].push_back(sarif::CWETaxonomy(rules.seen()));
    d["supportedTaxonomies"].push_back({{"index", 0}, {"name", "CWE"}});
  }
  return report;
}

base::Result<TransformResult> TransformSARIF(const FetchedData* data, std::string_view version,
                                             const sarif::ZonedTime& at) {
  // ToSARIF also rejects null data, which is why `data` can be dereferenced further down.
  auto report = ToSARIF(data);
  if (!report) return base::Fail(base::Wrap("transforming to SARIF", report.error()));
  // Must come before Serialize, or the content would lack the producer details.
  sarif::ApplySARIFMetadata(sarif::Run(*report), version, at, "salt");
  TransformResult out;
  out.content = sarif::Serialize(*report);
  out.content_type = "application/sarif+json";
  // Counted after parsing, so "CWE-79" and "cwe-79" are one.
  std::unordered_set<std::string> cwes;
  if (data->posture_gaps) {
    out.summary.total_posture_gaps = static_cast<int>(data->posture_gaps->size());
    for (const auto& g : *data->posture_gaps)
      if (auto c = ParseCWEID(g.cwe_id); !c.empty()) cwes.insert(c);
  }
  if (data->attackers) out.summary.total_attackers = static_cast<int>(data->attackers->size());
  out.summary.total_rules = static_cast<int>(sarif::Driver(*report)["rules"].size());
  out.summary.total_cwes = static_cast<int>(cwes.size());
  return out;
}

base::Result<TransformResult> Transform(const FetchedData* data, std::string_view version,
                                        const sarif::ZonedTime& at) {
  // Null data fails in here, before the counting below reads it.
  auto doc = ToEvidence(data, version, at);
  if (!doc) return base::Fail(base::Wrap("transforming to evidence JSON", doc.error()));
  TransformResult out;
  out.content = std::move(*doc);
  out.content_type = "application/json";
  // Labels are counted by value: two with the same value but different rules are one. An empty
  // host counts as a host of its own.
  std::unordered_set<std::string> hosts, labels;
  if (data->endpoints) {
    out.summary.total_endpoints = static_cast<int>(data->endpoints->size());
    for (const Endpoint& e : *data->endpoints) {
      hosts.insert(e.host);
      if (e.labels)
        for (const auto& l : *e.labels) labels.insert(l.label_value);
    }
  }
  out.summary.unique_hosts = static_cast<int>(hosts.size());
  out.summary.unique_labels = static_cast<int>(labels.size());
  return out;
}

}  // namespace qb::converters::salt
