#include "converters/sonarqube/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <unordered_set>

#include "base/gotext.h"
#include "converters/http/retry.h"
#include "converters/jsonio.h"
#include "converters/text.h"

namespace qb::converters::sonarqube {

namespace {

using Reader = ObjectReader;
constexpr int kPageSize = 500;

base::Result<std::vector<Impact>> Impacts(const Reader& r) {
  std::vector<Impact> out;
  const base::Json* v = r.Find("impacts");
  if (!v) return out;
  if (!v->is_array()) return base::Fail(TypeError("impacts", "a list of objects"));
  for (const auto& e : *v) {
    if (!e.is_object() && !e.is_null())
      return base::Fail(TypeError("impacts", "a list of objects"));
    Reader i(e, true);
    out.push_back({TRY(i.Text("softwareQuality")), TRY(i.Text("severity"))});
  }
  return out;
}

base::Result<std::optional<TextRange>> Range(const Reader& r) {
  const base::Json* v = r.Find("textRange");
  if (!v) return std::optional<TextRange>();
  if (!v->is_object()) return base::Fail(TypeError("textRange", "an object"));
  Reader t(*v, true);
  return std::optional<TextRange>(TextRange{TRY(t.Integer("startLine")), TRY(t.Integer("endLine")),
                                            TRY(t.Integer("startOffset")),
                                            TRY(t.Integer("endOffset"))});
}

base::Result<std::vector<std::string>> Texts(const Reader& r, std::string_view key) {
  auto l = TRY(r.TextList(key));
  return l ? std::move(*l) : std::vector<std::string>();
}

base::Result<Paging> DecodePaging(const Reader& r) {
  const base::Json* v = r.Find("paging");
  if (!v) return Paging{};
  if (!v->is_object()) return base::Fail(TypeError("paging", "an object"));
  Reader p(*v, true);
  return Paging{TRY(p.Integer("pageIndex")), TRY(p.Integer("pageSize")), TRY(p.Integer("total"))};
}

// The items of `key`, each decoded by `item`.
template <class T, class F>
base::Result<std::vector<T>> Items(const Reader& r, std::string_view key, F&& item) {
  std::vector<T> out;
  const base::Json* v = r.Find(key);
  if (!v) return out;
  if (!v->is_array()) return base::Fail(TypeError(key, "a list of objects"));
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_object() && !e.is_null()) return base::Fail(TypeError(key, "a list of objects"));
    out.push_back(TRY(item(Reader(e, true))));
  }
  return out;
}

base::Result<base::Json> Object(std::string_view body) {
  base::Json j = TRY(ParseAnswer(body));
  if (!j.is_object()) return base::Fail("want a JSON object");
  return j;
}

base::Result<Issue> DecodeIssue(const Reader& r) {
  Issue i;
  i.key = TRY(r.Text("key"));
  i.rule = TRY(r.Text("rule"));
  i.severity = TRY(r.Text("severity"));
  i.component = TRY(r.Text("component"));
  i.project = TRY(r.Text("project"));
  i.line = TRY(r.Integer("line"));
  i.hash = TRY(r.Text("hash"));
  i.text_range = TRY(Range(r));
  i.status = TRY(r.Text("status"));
  i.message = TRY(r.Text("message"));
  i.tags = TRY(Texts(r, "tags"));
  i.type = TRY(r.Text("type"));
  i.impacts = TRY(Impacts(r));
  return i;
}

base::Result<Hotspot> DecodeHotspot(const Reader& r) {
  Hotspot h;
  h.key = TRY(r.Text("key"));
  h.rule = TRY(r.Text("ruleKey"));
  h.component = TRY(r.Text("component"));
  h.project = TRY(r.Text("project"));
  h.line = TRY(r.Integer("line"));
  h.text_range = TRY(Range(r));
  h.status = TRY(r.Text("status"));
  h.message = TRY(r.Text("message"));
  h.vulnerability_probability = TRY(r.Text("vulnerabilityProbability"));
  return h;
}

// Whether the fetch of `page` was the last: the server has no more records.
bool LastPage(int64_t page, const Paging& paging, size_t records) {
  // An answer without records or with no page size would never end paging.
  if (records == 0 || paging.page_size <= 0) return true;
  return static_cast<__int128>(page) * paging.page_size >= paging.total;
}

const RE2& CWEPattern() {
  static const RE2 kPattern("(?i)\\bCWE-(\\d+)\\b");
  return kPattern;
}

void AppendMatches(std::string_view text, std::vector<std::string>& out,
                   std::unordered_set<std::string>& seen) {
  re2::StringPiece input(text.data(), text.size());
  std::string digits;
  while (RE2::FindAndConsume(&input, CWEPattern(), &digits))
    if (seen.insert(digits).second) out.push_back(digits);
}

}  // namespace

base::Result<IssuesPage> DecodeIssues(std::string_view body) {
  base::Json j = TRY(Object(body));
  Reader r(j, true);
  return IssuesPage{TRY(DecodePaging(r)), TRY(Items<Issue>(r, "issues", DecodeIssue))};
}

base::Result<HotspotsPage> DecodeHotspots(std::string_view body) {
  base::Json j = TRY(Object(body));
  Reader r(j, true);
  return HotspotsPage{TRY(DecodePaging(r)), TRY(Items<Hotspot>(r, "hotspots", DecodeHotspot))};
}

base::Result<RuleDetails> DecodeRule(std::string_view body) {
  base::Json j = TRY(Object(body));
  const base::Json* v = Reader(j, true).Find("rule");
  RuleDetails d;
  if (!v) return d;
  if (!v->is_object()) return base::Fail(TypeError("rule", "an object"));
  Reader r(*v, true);
  d.key = TRY(r.Text("key"));
  d.name = TRY(r.Text("name"));
  d.severity = TRY(r.Text("severity"));
  if (const base::Json* ss = r.Find("securityStandards")) {
    if (!ss->is_object()) return base::Fail(TypeError("securityStandards", "an object"));
    for (auto it = ss->begin(); it != ss->end(); ++it) {
      auto l = TRY(Reader(*ss, false).TextList(it.key()));
      d.security_standards[it.key()] = l ? std::move(*l) : std::vector<std::string>();
    }
  }
  d.sys_tags = TRY(Texts(r, "sysTags"));
  d.tags = TRY(Texts(r, "tags"));
  d.impacts = TRY(Impacts(r));
  d.description_sections = TRY(Items<DescriptionSection>(
      r, "descriptionSections", [](const Reader& s) -> base::Result<DescriptionSection> {
        return DescriptionSection{TRY(s.Text("key")), TRY(s.Text("content"))};
      }));
  return d;
}

std::string APIError::Message() const {
  switch (status_code) {
    case 401:
      return fmt::format(
          "SonarQube API returned 401 Unauthorized for {}\n  → Check that your token is valid and "
          "has 'Browse' permission on the project\n  → Verify the token has not expired",
          path);
    case 403:
      return fmt::format(
          "SonarQube API returned 403 Forbidden for {}\n  → The token does not have sufficient "
          "permissions",
          path);
    case 404:
      return fmt::format(
          "SonarQube API returned 404 Not Found for {}\n  → Verify the project key and branch name "
          "exist in SonarQube",
          path);
    default:
      return fmt::format("SonarQube API returned {} for {}: {}", status_code, path,
                         EscapeControl(body));
  }
}

base::Error MakeAPIError(int status, std::string body, std::string path) {
  APIError e{status, std::move(body), std::move(path)};
  std::string msg = e.Message();
  return base::Error::WithPayload(std::move(e), std::move(msg));
}

ClientOption WithLogger(base::Logger logger) {
  return [logger](Client& c) { c.logger_ = logger; };
}
ClientOption WithInsecure() {
  return [](Client& c) {
    c.http_options_.insecure = true;
    c.http_.reset();
  };
}
ClientOption WithSleeper(http::Sleeper sleeper) {
  return [sleeper](Client& c) { c.sleep_ = sleeper; };
}
ClientOption WithCAFile(std::string path) {
  return [path](Client& c) {
    c.http_options_.ca_file = path;
    c.http_.reset();
  };
}

Client::Client(std::string_view base_url, std::string token, std::vector<ClientOption> options)
    : base_url_(http::TrimTrailingSlashes(std::string(base_url))),
      token_(std::move(token)),
      sleep_(http::RealSleeper()) {
  for (const auto& o : options) o(*this);
}

base::Result<std::string> Client::Get(const std::string& path, const Query& query) {
  if (!http_) http_.emplace(http_options_);
  http::Request req;
  req.url = base_url_ + path;
  if (!query.empty()) req.url += "?" + http::EncodeQuery(query);
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.headers.emplace_back("Accept", "application/json");
  static const http::RetryPolicy kPolicy{.retry_transport = false, .status_error = MakeAPIError};
  return http::DoWithRetry(*http_, req, path, kPolicy, logger_, sleep_);
}

base::Result<std::string> Client::FetchServerVersion() {
  auto body = Get("/api/server/version", {});
  if (!body) return base::Fail(base::Wrap("fetching server version", body.error()));
  return std::string(TrimSpace(*body));
}

base::Result<std::vector<Issue>> Client::FetchIssues(
    const std::string& project, const std::string& branch,
    const std::vector<std::string>& impact_severities,
    const std::vector<std::string>& software_qualities, const std::vector<std::string>& statuses,
    const std::vector<std::string>& rules) {
  std::vector<Issue> out;
  for (int64_t page = 1;; ++page) {
    Query q = {{"components", project},
               {"branch", branch},
               {"ps", std::to_string(kPageSize)},
               {"p", std::to_string(page)}};
    if (!impact_severities.empty())
      q.emplace_back("impactSeverities", Join(impact_severities, ","));
    if (!software_qualities.empty())
      q.emplace_back("impactSoftwareQualities", Join(software_qualities, ","));
    if (!statuses.empty()) q.emplace_back("issueStatuses", Join(statuses, ","));
    if (!rules.empty()) q.emplace_back("rules", Join(rules, ","));
    auto body = Get("/api/issues/search", q);
    if (!body) return base::Fail(base::Wrapf(body.error(), "fetching issues (page {}): {}", page));
    auto got = DecodeIssues(*body);
    if (!got) return base::Fail(base::Wrap("parsing issues response", got.error()));
    size_t n = got->issues.size();
    for (Issue& i : got->issues) out.push_back(std::move(i));
    logger_.Debug("fetched issues page", {{"page", static_cast<long long>(page)},
                                          {"fetched", static_cast<unsigned long>(n)},
                                          {"total", static_cast<long long>(got->paging.total)}});
    if (LastPage(page, got->paging, n)) break;
  }
  return out;
}

base::Result<std::vector<Hotspot>> Client::FetchHotspots(const std::string& project,
                                                         const std::string& branch,
                                                         const std::vector<std::string>& priorities,
                                                         const std::vector<std::string>& statuses) {
  std::unordered_set<std::string> wanted;
  for (const auto& p : priorities) wanted.insert(Upper(p));
  std::vector<Hotspot> out;
  for (int64_t page = 1;; ++page) {
    Query q = {{"projectKey", project},
               {"branch", branch},
               {"ps", std::to_string(kPageSize)},
               {"p", std::to_string(page)},
               {"status", statuses.empty() ? std::string("TO_REVIEW") : Join(statuses, ",")}};
    auto body = Get("/api/hotspots/search", q);
    if (!body)
      return base::Fail(base::Wrapf(body.error(), "fetching hotspots (page {}): {}", page));
    auto got = DecodeHotspots(*body);
    if (!got) return base::Fail(base::Wrap("parsing hotspots response", got.error()));
    size_t n = got->hotspots.size();
    for (Hotspot& h : got->hotspots)
      if (wanted.empty() || wanted.count(Upper(h.vulnerability_probability)))
        out.push_back(std::move(h));
    logger_.Debug("fetched hotspots page", {{"page", static_cast<long long>(page)},
                                            {"fetched", static_cast<unsigned long>(n)},
                                            {"total", static_cast<long long>(got->paging.total)}});
    if (LastPage(page, got->paging, n)) break;
  }
  return out;
}

base::Result<RuleDetails> Client::FetchRuleDetails(const std::string& rule_key) {
  auto body = Get("/api/rules/show", {{"key", rule_key}});
  if (!body)
    return base::Fail(base::Wrapf(body.error(), "fetching rule {}: {}", base::Quote(rule_key)));
  auto rule = DecodeRule(*body);
  if (!rule)
    return base::Fail(
        base::Wrapf(rule.error(), "parsing rule response for {}: {}", base::Quote(rule_key)));
  return rule;
}

std::vector<std::string> ExtractCWEs(const RuleDetails* rule) {
  std::vector<std::string> out;
  if (!rule) return out;
  std::unordered_set<std::string> seen;
  if (auto it = rule->security_standards.find("cwe"); it != rule->security_standards.end())
    for (const auto& id : it->second)
      if (!id.empty() && seen.insert(id).second) out.push_back(id);
  if (!out.empty()) return out;
  seen.clear();
  for (const auto* list : {&rule->sys_tags, &rule->tags})
    for (const auto& tag : *list) AppendMatches(tag, out, seen);
  if (!out.empty()) return out;
  seen.clear();
  for (const auto& s : rule->description_sections) AppendMatches(s.content, out, seen);
  return out;
}

const RuleDetails* Enricher::Rule(const std::string& key, std::string_view what) {
  if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
  auto got = client_.FetchRuleDetails(key);
  if (!got) {
    logger_.Warn(fmt::format("could not enrich {} with CWE IDs", what),
                 {{"error", got.error()}, {"rule", key}});
    return nullptr;
  }
  return &cache_.emplace(key, std::move(*got)).first->second;
}

void Enricher::EnrichIssues(std::vector<Issue>& issues) {
  for (Issue& i : issues)
    if (const RuleDetails* r = Rule(i.rule, "issue")) i.cwes = ExtractCWEs(r);
}

void Enricher::EnrichHotspots(std::vector<Hotspot>& hotspots) {
  for (Hotspot& h : hotspots)
    if (const RuleDetails* r = Rule(h.rule, "hotspot")) h.cwes = ExtractCWEs(r);
}

}  // namespace qb::converters::sonarqube
