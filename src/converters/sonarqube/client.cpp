#include "converters/sonarqube/client.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/mman.h>

#include <algorithm>
#include <unordered_set>

#include "base/gotext.h"
#include "base/utf8.h"
#include "converters/http/retry.h"
#include "converters/jsondom.h"
#include "converters/jsonio.h"
#include "converters/text.h"

namespace qb::converters::sonarqube {

namespace {

constexpr int kPageSize = 500;

// Answers are parsed where the HTTP client left them.
static_assert(http::kBodyPadding >= simdjson::SIMDJSON_PADDING);

// Pages of a large project run to hundreds of thousands of records: they
// are decoded from a flat document straight into the records.
simdjson::dom::parser& Parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// `body`: a text, or an answer's body read where it lies.
template <class Body>
base::Result<DomValue> Object(const Body& body) {
  DomValue root = TRY(ParseAnswerDOM(Parser(), body));
  if (root.type() != simdjson::dom::element_type::OBJECT) return base::Fail("want a JSON object");
  return root;
}

bool IsObjectOrNull(DomValue v) {
  auto t = v.type();
  return t == simdjson::dom::element_type::OBJECT || t == simdjson::dom::element_type::NULL_VALUE;
}

// The items of a list of objects; a null item decodes as an empty object.
template <class F>
base::Status EachObject(std::optional<DomValue> list, std::string_view key, F&& item) {
  if (!list) return base::Ok();
  if (list->type() != simdjson::dom::element_type::ARRAY)
    return base::Fail(TypeError(key, "a list of objects"));
  simdjson::dom::array items = list->get_array().value_unsafe();
  for (DomValue e : items) {
    if (!IsObjectOrNull(e)) return base::Fail(TypeError(key, "a list of objects"));
    TRY(item(e));
  }
  return base::Ok();
}

base::Result<std::vector<Impact>> Impacts(std::optional<DomValue> list) {
  static constexpr std::string_view kKeys[] = {"softwareQuality", "severity"};
  std::vector<Impact> out;
  TRY(EachObject(list, "impacts", [&](DomValue e) -> base::Status {
    DomFields f(e, kKeys, true);
    Impact& impact = out.emplace_back();
    impact.software_quality = TRY(f.Text(0));
    impact.severity = TRY(f.Text(1));
    return base::Ok();
  }));
  return out;
}

base::Result<std::optional<TextRange>> Range(std::optional<DomValue> v) {
  static constexpr std::string_view kKeys[] = {"startLine", "endLine", "startOffset", "endOffset"};
  if (!v) return std::optional<TextRange>();
  if (v->type() != simdjson::dom::element_type::OBJECT)
    return base::Fail(TypeError("textRange", "an object"));
  DomFields t(*v, kKeys, true);
  return std::optional<TextRange>(
      TextRange{TRY(t.Integer(0)), TRY(t.Integer(1)), TRY(t.Integer(2)), TRY(t.Integer(3))});
}

template <size_t N>
base::Result<std::vector<std::string>> Texts(const DomFields<N>& f, size_t i) {
  auto l = TRY(f.TextList(i));
  return l ? std::move(*l) : std::vector<std::string>();
}

base::Result<Paging> DecodePaging(std::optional<DomValue> v) {
  static constexpr std::string_view kKeys[] = {"pageIndex", "pageSize", "total"};
  if (!v) return Paging{};
  if (v->type() != simdjson::dom::element_type::OBJECT)
    return base::Fail(TypeError("paging", "an object"));
  DomFields p(*v, kKeys, true);
  return Paging{TRY(p.Integer(0)), TRY(p.Integer(1)), TRY(p.Integer(2))};
}

base::Status DecodeIssue(DomValue v, Issue& i) {
  enum {
    kKey,
    kRule,
    kSeverity,
    kComponent,
    kProject,
    kLine,
    kHash,
    kRange,
    kStatus,
    kMessage,
    kTags,
    kType,
    kImpacts
  };
  static constexpr std::string_view kKeys[] = {"key",  "rule", "severity",  "component", "project",
                                               "line", "hash", "textRange", "status",    "message",
                                               "tags", "type", "impacts"};
  DomFields f(v, kKeys, true);
  i.key = TRY(f.Text(kKey));
  i.rule = TRY(f.Text(kRule));
  i.severity = TRY(f.Text(kSeverity));
  i.component = TRY(f.Text(kComponent));
  i.project = TRY(f.Text(kProject));
  i.line = TRY(f.Integer(kLine));
  i.hash = TRY(f.Text(kHash));
  i.text_range = TRY(Range(f.Find(kRange)));
  i.status = TRY(f.Text(kStatus));
  i.message = TRY(f.Text(kMessage));
  i.tags = TRY(Texts(f, kTags));
  i.type = TRY(f.Text(kType));
  i.impacts = TRY(Impacts(f.Find(kImpacts)));
  return base::Ok();
}

base::Status DecodeHotspot(DomValue v, Hotspot& h) {
  enum { kKey, kRule, kComponent, kProject, kLine, kRange, kStatus, kMessage, kProbability };
  static constexpr std::string_view kKeys[] = {"key",     "ruleKey", "component",
                                               "project", "line",    "textRange",
                                               "status",  "message", "vulnerabilityProbability"};
  DomFields f(v, kKeys, true);
  h.key = TRY(f.Text(kKey));
  h.rule = TRY(f.Text(kRule));
  h.component = TRY(f.Text(kComponent));
  h.project = TRY(f.Text(kProject));
  h.line = TRY(f.Integer(kLine));
  h.text_range = TRY(Range(f.Find(kRange)));
  h.status = TRY(f.Text(kStatus));
  h.message = TRY(f.Text(kMessage));
  h.vulnerability_probability = TRY(f.Text(kProbability));
  return base::Ok();
}

// Decodes a search answer: its paging, and its records (under `list_key`)
// appended to `out`, each decoded in place; after a failure the last
// record is partly filled.
template <class Body, class T, class F>
base::Result<Paging> DecodePage(const Body& body, std::string_view list_key, std::vector<T>& out,
                                F&& decode) {
  DomValue root = TRY(Object(body));
  const std::string_view keys[] = {"paging", list_key};
  DomFields f(root, keys, true);
  Paging paging = TRY(DecodePaging(f.Find(0)));
  TRY(EachObject(f.Find(1), list_key, [&](DomValue e) { return decode(e, out.emplace_back()); }));
  return paging;
}

// Whether the fetch of `page` was the last: the server has no more records.
bool LastPage(int64_t page, const Paging& paging, size_t records) {
  // An answer without records or with no page size would never end paging.
  if (records == 0 || paging.page_size <= 0) return true;
  return static_cast<__int128>(page) * paging.page_size >= paging.total;
}

// Room for the records a first page announces; the total is the server's
// word, so an absurd one reserves no more than a large project has.
template <class T>
void ReserveForTotal(std::vector<T>& out, int64_t total) {
  constexpr int64_t kMost = 1 << 20;
  out.reserve(static_cast<size_t>(std::clamp<int64_t>(total, 0, kMost)));
  // Tens of megabytes of records faulted in 4 KiB at a time cost several
  // times their decoding on virtual machines: the array asks for huge
  // pages (a hint; only the pages written are ever taken).
  constexpr uintptr_t kHuge = 2 << 20;
  uintptr_t from = (reinterpret_cast<uintptr_t>(out.data()) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t to = reinterpret_cast<uintptr_t>(out.data() + out.capacity()) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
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
  IssuesPage page;
  page.paging = TRY(DecodePage(body, "issues", page.issues, DecodeIssue));
  return page;
}

base::Result<HotspotsPage> DecodeHotspots(std::string_view body) {
  HotspotsPage page;
  page.paging = TRY(DecodePage(body, "hotspots", page.hotspots, DecodeHotspot));
  return page;
}

namespace {

template <class Body>
base::Result<RuleDetails> DecodeRuleBody(const Body& body) {
  enum { kKey, kName, kSeverity, kStandards, kSysTags, kTags, kImpacts, kSections };
  static constexpr std::string_view kKeys[] = {
      "key",     "name", "severity", "securityStandards",
      "sysTags", "tags", "impacts",  "descriptionSections"};
  static constexpr std::string_view kRuleKey[] = {"rule"};
  static constexpr std::string_view kSectionKeys[] = {"key", "content"};
  DomValue root = TRY(Object(body));
  RuleDetails d;
  auto v = DomFields(root, kRuleKey, true).Find(0);
  if (!v) return d;
  if (v->type() != simdjson::dom::element_type::OBJECT)
    return base::Fail(TypeError("rule", "an object"));
  DomFields r(*v, kKeys, true);
  d.key = TRY(r.Text(kKey));
  d.name = TRY(r.Text(kName));
  d.severity = TRY(r.Text(kSeverity));
  if (auto ss = r.Find(kStandards)) {
    if (ss->type() != simdjson::dom::element_type::OBJECT)
      return base::Fail(TypeError("securityStandards", "an object"));
    // A repeated standard keeps its first place and its last value.
    std::vector<std::pair<std::string_view, DomValue>> standards;
    simdjson::dom::object members = ss->get_object().value_unsafe();
    for (auto [name, list] : members) {
      auto it = std::find_if(standards.begin(), standards.end(),
                             [&](const auto& s) { return s.first == name; });
      if (it == standards.end())
        standards.emplace_back(name, list);
      else
        it->second = list;
    }
    for (const auto& [name, list] : standards) {
      auto l = TRY(DomTextList(list, name));
      d.security_standards[std::string(name)] = l ? std::move(*l) : std::vector<std::string>();
    }
  }
  d.sys_tags = TRY(Texts(r, kSysTags));
  d.tags = TRY(Texts(r, kTags));
  d.impacts = TRY(Impacts(r.Find(kImpacts)));
  TRY(EachObject(r.Find(kSections), "descriptionSections", [&](DomValue e) -> base::Status {
    DomFields s(e, kSectionKeys, true);
    DescriptionSection& section = d.description_sections.emplace_back();
    section.key = TRY(s.Text(0));
    section.content = TRY(s.Text(1));
    return base::Ok();
  }));
  return d;
}

}  // namespace

base::Result<RuleDetails> DecodeRule(std::string_view body) { return DecodeRuleBody(body); }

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
                         base::EscapeControl(body, false));
  }
}

base::Error MakeAPIError(int status, std::string body, std::string path) {
  APIError e{status, std::move(body), std::move(path)};
  std::string msg = e.Message();
  return base::Error::WithPayload(std::move(e), std::move(msg));
}

Client::Client(std::string_view base_url, std::string token, std::vector<ClientOption> options)
    : RestClient(base_url, std::move(token), std::move(options)) {
  if (max_pages_ <= 0) max_pages_ = kMaxPages;
}

base::Result<std::string> Client::Get(const std::string& path, const Query& query) {
  http::Request req;
  req.url = base_url() + path;
  if (!query.empty()) req.url += "?" + http::EncodeQuery(query);
  static const http::RetryPolicy kPolicy{.retry_transport = false, .status_error = MakeAPIError};
  return Send(std::move(req), path, kPolicy);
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
    const size_t before = out.size();
    auto paging = DecodePage(*body, "issues", out, DecodeIssue);
    Recycle(std::move(*body));
    if (!paging) return base::Fail(base::Wrap("parsing issues response", paging.error()));
    size_t n = out.size() - before;
    if (page == 1) ReserveForTotal(out, paging->total);
    logger_.Debug("fetched issues page", {{"page", static_cast<long long>(page)},
                                          {"fetched", static_cast<unsigned long>(n)},
                                          {"total", static_cast<long long>(paging->total)}});
    if (LastPage(page, *paging, n)) break;
    TRY(CheckPageBound(page, out.size()));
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
    TRY(CheckPageBound(page, out.size()));
  }
  return out;
}

base::Result<RuleDetails> Client::FetchRuleDetails(const std::string& rule_key) {
  auto body = Get("/api/rules/show", {{"key", rule_key}});
  if (!body)
    return base::Fail(base::Wrapf(body.error(), "fetching rule {}: {}", base::Quote(rule_key)));
  auto rule = DecodeRuleBody(*body);
  Recycle(std::move(*body));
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

const std::vector<std::string>* Enricher::CWEs(const std::string& key, std::string_view what) {
  if (auto it = cwes_.find(key); it != cwes_.end()) return &it->second;
  auto got = client_.FetchRuleDetails(key);
  if (!got) {
    logger_.Warn(fmt::format("could not enrich {} with CWE IDs", what),
                 {{"error", got.error()}, {"rule", key}});
    return nullptr;
  }
  const RuleDetails& rule = cache_.emplace(key, std::move(*got)).first->second;
  return &cwes_.emplace(key, ExtractCWEs(&rule)).first->second;
}

void Enricher::EnrichIssues(std::vector<Issue>& issues) {
  for (Issue& i : issues)
    if (const auto* cwes = CWEs(i.rule, "issue")) i.cwes = *cwes;
}

void Enricher::EnrichHotspots(std::vector<Hotspot>& hotspots) {
  for (Hotspot& h : hotspots)
    if (const auto* cwes = CWEs(h.rule, "hotspot")) h.cwes = *cwes;
}

}  // namespace qb::converters::sonarqube
