#include "converters/sonarqube/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/gotext.h"
#include "base/utf8.h"
#include "converters/cwedesc/cwedesc.h"
#include "converters/jsonio.h"
#include "converters/sonarqube/result_text.h"
#include "converters/text.h"

namespace qb::converters::sonarqube {

namespace {

struct Score {
  const char* impact_score;
  const char* traditional_score;
  const char* traditional_level;
  const char* impact_level;
};

// Rows of the severity tables; a null cell is "not known to this mapping".
const std::unordered_map<std::string, Score>& Severities() {
  static const std::unordered_map<std::string, Score> kTable = {
      {"BLOCKER", {"9.8", "9.8", "error", "error"}},
      {"CRITICAL", {nullptr, "9.0", "error", nullptr}},
      {"HIGH", {"8.5", nullptr, nullptr, "error"}},
      {"MAJOR", {nullptr, "7.0", "warning", nullptr}},
      {"MEDIUM", {"5.5", nullptr, nullptr, "warning"}},
      {"MINOR", {nullptr, "4.0", "note", nullptr}},
      {"LOW", {"2.5", nullptr, nullptr, "note"}},
      {"INFO", {"0.1", "0.1", "note", "note"}},
  };
  return kTable;
}

std::string Mapped(std::string_view severity, const char* Score::*column, const char* fallback) {
  auto it = Severities().find(Upper(severity));
  if (it == Severities().end() || !(it->second.*column)) return fallback;
  return it->second.*column;
}

std::string ImpactScore(std::string_view s) { return Mapped(s, &Score::impact_score, "0.0"); }
std::string TraditionalScore(std::string_view s) {
  return Mapped(s, &Score::traditional_score, "0.0");
}
std::string TraditionalLevel(std::string_view s) {
  return Mapped(s, &Score::traditional_level, "warning");
}
std::string ImpactLevel(std::string_view s) { return Mapped(s, &Score::impact_level, "warning"); }

// Empty when no impact has a ranked severity.
std::string HighestImpactSeverity(const std::vector<Impact>& impacts) {
  static const char* kRanking[] = {"INFO", "LOW", "MEDIUM", "HIGH", "BLOCKER"};
  int best = -1;
  for (const Impact& i : impacts) {
    std::string s = Upper(i.severity);
    for (int r = 0; r < 5; ++r)
      if (s == kRanking[r] && r > best) best = r;
  }
  return best < 0 ? std::string() : kRanking[best];
}

struct OWASPTable {
  const char* standard;
  const char* year;
  const char* names[10];
};

const OWASPTable kOWASP[] = {
    {"owaspTop10",
     "2017",
     {"Injection", "Broken Authentication", "Sensitive Data Exposure",
      "XML External Entities (XXE)", "Broken Access Control", "Security Misconfiguration",
      "Cross-Site Scripting (XSS)", "Insecure Deserialization",
      "Using Components with Known Vulnerabilities", "Insufficient Logging & Monitoring"}},
    {"owaspTop10-2021",
     "2021",
     {"Broken Access Control", "Cryptographic Failures", "Injection", "Insecure Design",
      "Security Misconfiguration", "Vulnerable and Outdated Components",
      "Identification and Authentication Failures", "Software and Data Integrity Failures",
      "Security Logging and Monitoring Failures", "Server-Side Request Forgery"}},
    {"owaspTop10-2025",
     "2025",
     {"Broken Access Control", "Security Misconfiguration", "Software Supply Chain Failures",
      "Cryptographic Failures", "Injection", "Insecure Design", "Authentication Failures",
      "Software or Data Integrity Failures", "Security Logging and Alerting Failures",
      "Mishandling of Exceptional Conditions"}},
};

struct RuleEntry {
  std::string key;
  std::vector<std::string> cwes;
  const RuleDetails* details = nullptr;
};

class RuleIndex {
 public:
  explicit RuleIndex(const std::map<std::string, RuleDetails>& cache) : cache_(cache) {}
  size_t Add(const std::string& key, const std::vector<std::string>& cwes) {
    if (auto it = pos_.find(key); it != pos_.end()) return it->second;
    const RuleDetails* d = nullptr;
    if (auto it = cache_.find(key); it != cache_.end()) d = &it->second;
    entries_.push_back({key, cwes, d});
    pos_.emplace(key, entries_.size() - 1);
    for (const auto& c : cwes)
      if (seen_.insert(c).second) order_.push_back(c);
    return entries_.size() - 1;
  }
  const std::vector<RuleEntry>& entries() const { return entries_; }
  const std::vector<std::string>& cwes() const { return order_; }

 private:
  const std::map<std::string, RuleDetails>& cache_;
  std::vector<RuleEntry> entries_;
  std::unordered_map<std::string, size_t> pos_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> order_;
};

std::string SectionText(const RuleDetails& d, std::string_view key) {
  for (const auto& s : d.description_sections)
    if (s.key == key) return StripHTMLTags(s.content);
  return "";
}

base::Json BuildRule(const RuleEntry& e, const std::string& server_url) {
  base::Json r = base::Json::object();
  r["id"] = e.key;
  if (!server_url.empty())
    r["helpUri"] = http::TrimTrailingSlashes(server_url) + "/coding_rules?rule_key=" + e.key;
  if (const RuleDetails* d = e.details) {
    r["name"] = d->name;
    r["shortDescription"] = {{"text", d->name}};
    std::string root = SectionText(*d, "root_cause");
    std::string fix = SectionText(*d, "how_to_fix");
    if (!root.empty()) r["fullDescription"] = {{"text", root}};
    std::string help = root.empty() ? fix : fix.empty() ? root : root + "\n\n" + fix;
    if (!help.empty()) r["help"] = {{"text", help}};
    r["defaultConfiguration"] = {
        {"enabled", true}, {"level", TraditionalLevel(d->severity)}, {"rank", -1}};
    base::Json tags = base::Json::array();
    for (const auto& t : d->sys_tags) tags.push_back(t);
    for (const auto& c : e.cwes) {
      auto cwe = cwedesc::Lookup(c);
      if (cwe && !cwe->name.empty())
        tags.push_back(fmt::format("CWE-{}: {}", c, cwe->name));
      else
        tags.push_back("CWE-" + c);
    }
    for (auto& t : OWASPTagsFromSecurityStandards(d->security_standards)) tags.push_back(t);
    std::string score = d->impacts.empty() ? TraditionalScore(d->severity)
                                           : ImpactScore(HighestImpactSeverity(d->impacts));
    base::Json props = {{"security-severity", score}};
    if (!tags.empty()) props["tags"] = std::move(tags);
    r["properties"] = std::move(props);
  }
  base::Json rel = base::Json::array();
  for (const auto& c : e.cwes)
    rel.push_back({{"target", sarif::CWEReference(c)}, {"kinds", {"superset"}}});
  r["relationships"] = std::move(rel);
  return r;
}

// The artifact path of a finding: its component without the project's
// prefix; empty when nothing is left (the result then has no location).
std::string_view ArtifactPath(const std::string& component, const std::string& project) {
  std::string_view path = component;
  if (path.size() > project.size() && path[project.size()] == ':' && path.starts_with(project))
    path.remove_prefix(project.size() + 1);
  return path;
}

template <class Finding>
ResultFields FieldsOf(const Finding& f, size_t rule_index, std::string_view level,
                      std::span<const std::pair<std::string_view, const std::string*>> properties) {
  ResultFields r;
  r.rule_id = f.rule;
  r.rule_index = rule_index;
  r.level = level;
  r.message = f.message;
  r.path = ArtifactPath(f.component, f.project);
  r.line = f.line;
  r.range = f.text_range ? &*f.text_range : nullptr;
  r.cwes = f.cwes;
  r.properties = properties;
  return r;
}

// Stands for the results in the frame until they are written in its place;
// no text of the data can hold it unescaped.
constexpr std::string_view kResultsMark = "\x01qb-results";

// Results are written in pieces of about this size.
constexpr size_t kChunk = 1 << 20;

// Writes the whole report to `sink`; `stamp` adds the run's conversion
// metadata. The rules come before the results in the report, so a first
// pass over the findings gathers them; the results then stream to `sink`.
template <class Stamp>
base::Status Render(const FetchedData* data, Stamp&& stamp, const Sink& sink, size_t* rule_count) {
  if (!data) return base::Fail("no data to transform");
  base::Json driver = sarif::NewToolComponent("SonarQube");
  driver["informationUri"] = data->server_url;
  if (!data->server_version.empty()) driver["version"] = data->server_version;
  base::Json report = sarif::NewReport(std::move(driver));
  RuleIndex rules(data->rule_cache);
  std::vector<size_t> rule_of;
  rule_of.reserve(data->issues.size() + data->hotspots.size());
  for (const Issue& i : data->issues) rule_of.push_back(rules.Add(i.rule, i.cwes));
  for (const Hotspot& h : data->hotspots) rule_of.push_back(rules.Add(h.rule, h.cwes));
  sarif::Run(report)["results"] = kResultsMark;
  base::Json& d = sarif::Driver(report);
  for (const RuleEntry& e : rules.entries()) d["rules"].push_back(BuildRule(e, data->server_url));
  if (!rules.cwes().empty()) {
    sarif::Run(report)["taxonomies"].push_back(sarif::CWETaxonomy(rules.cwes()));
    d["supportedTaxonomies"].push_back({{"name", "CWE"}, {"index", 0}});
  }
  if (rule_count) *rule_count = rules.entries().size();
  stamp(sarif::Run(report));
  // The same text as sarif::Serialize, written without its detour through
  // the library's serialiser.
  std::string frame;
  PrettyWriter(frame).Value(report);
  const std::string mark = "\"\\u0001" + std::string(kResultsMark.substr(1)) + "\"";
  size_t at = frame.find(mark);
  if (at == std::string::npos) return base::Fail("writing the report: results slot not found");
  TRY(sink(std::string_view(frame).substr(0, at)));
  // The results array as it stands in the report: its items at the depth
  // of the run's members (report > runs > run).
  std::string chunk;
  chunk.reserve(kChunk + (kChunk >> 2));
  static const ResultText text(8);
  chunk += '[';
  size_t n = 0;
  auto flush = [&]() -> base::Status {
    if (chunk.size() < kChunk) return base::Ok();
    TRY(sink(chunk));
    chunk.clear();
    return base::Ok();
  };
  for (const Issue& i : data->issues) {
    std::string highest = HighestImpactSeverity(i.impacts);
    std::string level = i.impacts.empty() ? TraditionalLevel(i.severity) : ImpactLevel(highest);
    const std::pair<std::string_view, const std::string*> props[] = {
        {"sonarqubeKey", &i.key},
        {"sonarqubeStatus", &i.status},
        {"sonarqubeSeverity", &i.severity},
        {"sonarqubeType", &i.type}};
    text.Append(chunk, n == 0, FieldsOf(i, rule_of[n], level, props));
    ++n;
    TRY(flush());
  }
  for (const Hotspot& h : data->hotspots) {
    const std::pair<std::string_view, const std::string*> props[] = {
        {"sonarqubeKey", &h.key},
        {"sonarqubeStatus", &h.status},
        {"hotspotPriority", &h.vulnerability_probability}};
    text.Append(chunk, n == 0, FieldsOf(h, rule_of[n], "warning", props));
    ++n;
    TRY(flush());
  }
  text.Close(chunk, n);
  TRY(sink(chunk));
  return sink(std::string_view(frame).substr(at + mark.size()));
}

base::Result<std::string> RenderText(const FetchedData* data, std::string_view version,
                                     const sarif::ZonedTime* at, size_t* rule_count) {
  std::string out;
  auto stamp = [&](base::Json& run) {
    if (at) sarif::ApplySARIFMetadata(run, version, *at, "sonarqube");
  };
  TRY(Render(data, stamp, StringSink(out), rule_count));
  return out;
}

TransformSummary Summarize(const FetchedData& data, size_t rule_count) {
  TransformSummary s;
  std::unordered_set<std::string> cwes;
  for (const auto& i : data.issues) cwes.insert(i.cwes.begin(), i.cwes.end());
  for (const auto& h : data.hotspots) cwes.insert(h.cwes.begin(), h.cwes.end());
  s.total_results = static_cast<int>(data.issues.size() + data.hotspots.size());
  s.total_rules = static_cast<int>(rule_count);
  s.total_cwes = static_cast<int>(cwes.size());
  return s;
}

}  // namespace

base::Status Validate(const FetchOptions& o) {
  if (o.url.empty()) return base::Fail("SonarQube URL is required (--url or SONARQUBE_URL)");
  if (o.project_key.empty()) return base::Fail("SonarQube project key is required (--project)");
  if (o.branch.empty()) return base::Fail("branch name is required (--branch)");
  if (o.token.empty())
    return base::Fail("SonarQube auth token is required (--token or SONARQUBE_TOKEN)");
  for (const auto& q : o.software_qualities) {
    std::string u = Upper(q);
    if (u != "SECURITY" && u != "RELIABILITY" && u != "MAINTAINABILITY")
      return base::Failf(
          "invalid software quality {} (valid: SECURITY, RELIABILITY, MAINTAINABILITY)",
          base::Quote(q));
  }
  return base::Ok();
}

base::Result<FetchedData> Fetch(const FetchOptions& o, const base::Logger& logger,
                                std::vector<ClientOption> client_options) {
  std::vector<ClientOption> options = {WithLogger(logger)};
  if (o.insecure) options.push_back(WithInsecure());
  for (auto& c : client_options) options.push_back(std::move(c));
  Client client(o.url, o.token, std::move(options));
  FetchedData data;
  data.server_url = o.url;
  data.project_key = o.project_key;
  data.branch = o.branch;
  if (auto v = client.FetchServerVersion(); v) {
    data.server_version = *v;
    logger.Info("connected to SonarQube", {{"version", *v}});
  } else {
    logger.Warn("could not fetch server version", {{"error", v.error()}});
  }
  std::unordered_set<std::string> categories;
  for (const auto& c : o.categories) categories.insert(Lower(c));
  if (categories.count("security")) {
    logger.Info("fetching security issues...");
    auto got = client.FetchIssues(o.project_key, o.branch, o.impact_severities,
                                  o.software_qualities, o.issue_statuses, o.rules);
    if (!got) return base::Fail(base::Wrap("fetching issues", got.error()));
    data.issues = std::move(*got);
    logger.Info("fetched issues", {{"count", static_cast<unsigned long>(data.issues.size())}});
  }
  if (categories.count("hotspots")) {
    logger.Info("fetching hotspots...");
    auto got = client.FetchHotspots(o.project_key, o.branch, o.hotspot_priorities, {});
    if (!got) return base::Fail(base::Wrap("fetching hotspots", got.error()));
    data.hotspots = std::move(*got);
    logger.Info("fetched hotspots", {{"count", static_cast<unsigned long>(data.hotspots.size())}});
  }
  if (o.enrich_cwes) {
    logger.Info("enriching with CWE IDs...");
    Enricher e(client, logger);
    e.EnrichIssues(data.issues);
    e.EnrichHotspots(data.hotspots);
    data.rule_cache = e.TakeRuleCache();
    std::unordered_set<std::string> cwes;
    for (const auto& i : data.issues) cwes.insert(i.cwes.begin(), i.cwes.end());
    for (const auto& h : data.hotspots) cwes.insert(h.cwes.begin(), h.cwes.end());
    logger.Info("CWE enrichment complete",
                {{"unique_cwes", static_cast<unsigned long>(cwes.size())},
                 {"rules_cached", static_cast<unsigned long>(data.rule_cache.size())}});
  }
  return data;
}

base::Result<base::Json> ToSARIF(const FetchedData* data) {
  std::string text = TRY(RenderText(data, "", nullptr, nullptr));
  return ParseAnswer(text);
}

base::Result<TransformResult> Transform(const FetchedData* data, std::string_view version,
                                        const sarif::ZonedTime& at) {
  size_t rule_count = 0;
  auto text = RenderText(data, version, &at, &rule_count);
  if (!text) return base::Fail(base::Wrap("transforming to SARIF", text.error()));
  TransformResult out;
  out.content = std::move(*text);
  out.content_type = "application/sarif+json";
  out.summary = Summarize(*data, rule_count);
  return out;
}

base::Result<TransformSummary> WriteSARIF(const FetchedData* data, std::string_view version,
                                          const sarif::ZonedTime& at, const Sink& sink) {
  size_t rule_count = 0;
  auto stamp = [&](base::Json& run) { sarif::ApplySARIFMetadata(run, version, at, "sonarqube"); };
  // The sink's own failures (a full disk) reach the caller as they are.
  bool sink_failed = false;
  auto guarded = [&](std::string_view piece) {
    auto st = sink(piece);
    sink_failed = sink_failed || !st;
    return st;
  };
  if (auto st = Render(data, stamp, guarded, &rule_count); !st)
    return base::Fail(sink_failed ? st.error() : base::Wrap("transforming to SARIF", st.error()));
  return Summarize(*data, rule_count);
}

std::string StripHTMLTags(std::string_view html) {
  // Invalid bytes read as U+FFFD, as a decoder of the text would.
  std::string text = base::ToValidUtf8(html);
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<')
      in_tag = true;
    else if (c == '>')
      in_tag = false;
    else if (!in_tag)
      out += c;
  }
  return std::string(TrimSpace(out));
}

std::vector<std::string> OWASPTagsFromSecurityStandards(
    const std::map<std::string, std::vector<std::string>>& standards) {
  std::vector<std::string> tags;
  for (const OWASPTable& t : kOWASP) {
    auto it = standards.find(t.standard);
    if (it == standards.end()) continue;
    for (const auto& v : it->second) {
      std::string key = Lower(v);
      for (int n = 1; n <= 10; ++n) {
        if (key != fmt::format("a{}", n)) continue;
        tags.push_back(fmt::format("OWASP-A{:02}:{} - {}", n, t.year, t.names[n - 1]));
      }
    }
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

}  // namespace qb::converters::sonarqube
