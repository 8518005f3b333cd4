/*
 * Fetches endpoints, posture gaps and attackers from the Salt Security API and turns them into
 * typed records. A Fetch method builds the request for one page, Paginate repeats it with growing
 * offsets and decodes the bodies, and MergeOver runs that whole loop once per label or status and
 * joins the lists. Decoding goes through ObjectReader with case folding, so a missing or null
 * field leaves a default while a value of the wrong type fails the page, and with it the fetch.
 * The filters at the end work only on records already in memory.
 */
#include "converters/salt/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/gotext.h"
#include "base/utf8.h"
#include "converters/http/retry.h"
#include "converters/jsonio.h"
#include "converters/text.h"

namespace qb::converters::salt {

namespace {

// Sent as the `limit` of each request, and also used by Paginate to recognise a short page and to
// step on when the answer gives no usable end offset. The requests and the loop have to agree on
// it.
constexpr int64_t kPageSize = 100;

using Reader = ObjectReader;

// A missing or null key gives a default LabelList. A null element is let through and becomes a
// label with empty fields, while an element of any other type than object fails the list.
base::Result<LabelList> Labels(const Reader& r, std::string_view key) {
  const base::Json* v = r.Find(key);
  if (!v) return LabelList();
  if (!v->is_array()) return base::Fail(TypeError(key, "a list of objects"));
  std::vector<EndpointLabel> out;
  for (const auto& e : *v) {
    if (!e.is_object() && !e.is_null()) return base::Fail(TypeError(key, "a list of objects"));
    Reader l(e, true);
    // One field a statement: g++ leaks the temporaries of a braced list
    // that an early return leaves.
    EndpointLabel& label = out.emplace_back();
    label.label_id = TRY(l.Text("labelId"));
    label.rule_id = TRY(l.Text("ruleId"));
    label.label_value = TRY(l.Text("labelValue"));
    label.rule_type = TRY(l.Text("ruleType"));
    label.rule_name = TRY(l.Text("ruleName"));
  }
  return LabelList(std::move(out));
}

// Uses Lookup rather than Find so that an absent key (nullopt) and an explicit null (a JSON null)
// stay distinct. The value is copied without a type check, and a fractional number keeps its mark:
// a riskScore of 1.50 comes out as 1.50 again only through the writers of jsonio.
std::optional<base::Json> Raw(const Reader& r, std::string_view key) {
  const base::Json* v = r.Lookup(key);
  if (!v) return std::nullopt;
  return *v;
}

// Each TRY leaves at the first field of the wrong type, with an error naming its key. Fields read
// through Raw cannot fail; they carry whatever type the server sent.
base::Result<Endpoint> DecodeEndpoint(const Reader& r) {
  Endpoint e;
  e.id = TRY(r.Text("id"));
  e.host = TRY(r.Text("host"));
  e.api_path = TRY(r.Text("apiPath"));
  e.method = TRY(r.Text("method"));
  e.source_types = TRY(r.TextList("sourceTypes"));
  e.sources = TRY(r.TextList("sources"));
  e.detected_date = TRY(r.Text("detectedDate"));
  e.last_activity = TRY(r.Text("lastActivity"));
  e.labels = TRY(Labels(r, "labels"));
  e.posture_gap_count = TRY(r.Integer("postureGapCount"));
  e.attackers_count = TRY(r.Integer("attackersCount"));
  e.api_types = TRY(r.TextList("apiTypes"));
  e.risk_score = Raw(r, "riskScore");
  e.internet_facing = Raw(r, "internetFacing");
  e.protocol = TRY(r.TextList("protocol"));
  e.is_sensitive = Raw(r, "isSensitive");
  e.is_authenticated = Raw(r, "isAuthenticated");
  e.authentication_types = TRY(r.TextList("authenticationTypes"));
  e.traffic_1d = Raw(r, "traffic1D");
  e.traffic_7d = Raw(r, "traffic7D");
  e.traffic_30d = Raw(r, "traffic30D");
  return e;
}

base::Result<PostureGap> DecodePostureGap(const Reader& r) {
  PostureGap g;
  g.posture_gap_id = TRY(r.Text("postureGapId"));
  g.severity = TRY(r.Text("severity"));
  g.status = TRY(r.Text("status"));
  g.gap_name = TRY(r.Text("postureGapName"));
  g.host = TRY(r.Text("host"));
  g.method = TRY(r.Text("method"));
  g.endpoint_path = TRY(r.Text("endpointPath"));
  g.description = TRY(r.Text("description"));
  g.remediation_suggestion = TRY(r.Text("remediationSuggestion"));
  g.cwe_id = TRY(r.Text("cweId"));
  g.endpoint_labels = TRY(Labels(r, "endpointLabels"));
  g.detected = TRY(r.Text("detected"));
  g.last_activity = TRY(r.Text("lastActivity"));
  g.posture_gap_link = TRY(r.Text("postureGapLink"));
  return g;
}

// Besides its flat fields, an attacker has two nested parts. The order of classificationLabels is
// kept because AttackerKey takes the first one, and a missing or null `api` leaves the id and name
// at their defaults.
base::Result<Attacker> DecodeAttacker(const Reader& r) {
  Attacker a;
  a.rules_severity = TRY(r.Text("rulesSeverity"));
  a.violation_categories = TRY(r.TextList("violationCategories"));
  if (const base::Json* cl = r.Find("classificationLabels")) {
    if (!cl->is_array()) return base::Fail(TypeError("classificationLabels", "a list of objects"));
    for (const auto& e : *cl) {
      if (!e.is_object() && !e.is_null())
        return base::Fail(TypeError("classificationLabels", "a list of objects"));
      // The reader only refers to the element, which lives in the page's tree for as long as the
      // loop runs.
      Reader l(e, true);
      ClassificationLabel& label = a.classification_labels.emplace_back();
      label.classification = TRY(l.Text("classification"));
      label.ranking = TRY(l.Integer("ranking"));
    }
  }
  if (const base::Json* api = r.Find("api")) {
    if (!api->is_object()) return base::Fail(TypeError("api", "an object"));
    Reader l(*api, true);
    a.api_id = TRY(l.Text("id"));
    a.api_name = TRY(l.Text("name"));
  }
  a.attack_steps_count = TRY(r.Integer("attackStepsCount"));
  a.time_detected = TRY(r.Text("timeDetected"));
  a.last_activity = TRY(r.Text("lastActivity"));
  a.labels = TRY(Labels(r, "labels"));
  return a;
}

// `item` decodes one record. The readers refer into `j`, which lives until the page is returned;
// the records hold copies and may outlive it. One bad record fails the whole page, and a missing
// or null `response` gives an empty page, which Paginate takes as the end of the list.
template <class T, class F>
base::Result<Page<T>> DecodePage(std::string_view body, F&& item) {
  base::Json j = TRY(ParseAnswer(body));
  if (!j.is_object()) return base::Fail("want a JSON object");
  Reader r(j, true);
  Page<T> page;
  page.start_offset = TRY(r.Integer("startOffset"));
  page.end_offset = TRY(r.Integer("endOffset"));
  if (const base::Json* items = r.Find("response")) {
    if (!items->is_array()) return base::Fail(TypeError("response", "a list"));
    page.items.reserve(items->size());
    for (const auto& e : *items) {
      // A null entry passes and decodes to a record with its fields at their defaults.
      if (!e.is_object() && !e.is_null())
        return base::Fail(TypeError("response", "a list of objects"));
      page.items.push_back(TRY(item(Reader(e, true))));
    }
  }
  return page;
}

// Runs `fetch` once per key (or once with an empty key when there is none)
// and keeps the first item of each identifier.
template <class T, class Fetch, class Id>
base::Result<std::vector<T>> MergeOver(const std::vector<std::string>& keys, std::string_view what,
                                       Fetch&& fetch, Id&& id) {
  // With at most one key the result is handed on as it is: no duplicates are removed, and an error
  // is not wrapped with the key.
  if (keys.size() <= 1) return fetch(keys.empty() ? std::string() : keys[0]);
  std::vector<T> out;
  std::unordered_set<std::string> seen;
  for (const std::string& k : keys) {
    auto got = fetch(k);
    if (!got) return base::Fail(base::Wrapf(got.error(), "{} {}: {}", what, base::Quote(k)));
    // Keys are fetched in the order given and the first copy wins: if labels a and b both return
    // endpoint 7, the one read for a stays in its place and the later one is dropped.
    for (T& item : *got)
      if (seen.insert(id(item)).second) out.push_back(std::move(item));
  }
  return out;
}

// What tells two records of a list apart.
std::string EndpointKey(const Endpoint& e) { return e.id; }
std::string PostureGapKey(const PostureGap& g) { return g.posture_gap_id; }
// Joins the API id, the first classification and the detection time, so one API can have several
// attackers. The separators mean the key is never empty, and Paginate therefore compares every
// attacker with those already read.
std::string AttackerKey(const Attacker& a) {
  std::string first =
      a.classification_labels.empty() ? "" : a.classification_labels[0].classification;
  return a.api_id + "|" + first + "|" + a.time_detected;
}

}  // namespace

// Checks only that both settings are present, the URL first, so a caller lacking both is told
// about the URL.
base::Status Validate(const FetchOptions& opts) {
  if (opts.url.empty()) return base::Fail("salt Security API URL is required (--url or SALT_URL)");
  if (opts.token.empty())
    return base::Fail("salt Security auth token is required (--token or SALT_TOKEN)");
  return base::Ok();
}

base::Result<Page<Endpoint>> DecodeEndpoints(std::string_view body) {
  return DecodePage<Endpoint>(body, DecodeEndpoint);
}
base::Result<Page<PostureGap>> DecodePostureGaps(std::string_view body) {
  return DecodePage<PostureGap>(body, DecodePostureGap);
}
base::Result<Page<Attacker>> DecodeAttackers(std::string_view body) {
  return DecodePage<Attacker>(body, DecodeAttacker);
}

// The three known statuses give advice and leave the response body out. Other statuses include it,
// passed through EscapeControl first because it is text from the server.
std::string APIError::Message() const {
  switch (status_code) {
    case 401:
      return fmt::format(
          "Salt Security API returned 401 Unauthorized for {}\n  → Check that your API token is "
          "valid and has READ scope",
          path);
    case 403:
      return fmt::format(
          "Salt Security API returned 403 Forbidden for {}\n  → The token does not have "
          "sufficient permissions",
          path);
    case 404:
      return fmt::format(
          "Salt Security API returned 404 Not Found for {}\n  → Verify the API URL is correct",
          path);
    default:
      return fmt::format("Salt Security API returned {} for {}: {}", status_code, path,
                         base::EscapeControl(body, false));
  }
}

base::Error MakeAPIError(int status, std::string body, std::string path) {
  APIError e{status, std::move(body), std::move(path)};
  // The message has to be built before `e` is moved into the payload. The error then carries both
  // the text and the APIError, so a caller can still get at the status code.
  std::string msg = e.Message();
  return base::Error::WithPayload(std::move(e), std::move(msg));
}

Client::Client(std::string_view base_url, std::string token, std::vector<ClientOption> options)
    : RestClient(base_url, std::move(token), std::move(options)) {
  // A page limit of zero or less means the default, not "no pages" or "no limit".
  if (max_pages_ <= 0) max_pages_ = kMaxPages;
}

// `path` travels beside the full URL, without base address or query, for use in messages. The
// policy is built on the first call and shared by later ones; it names MakeAPIError as the
// function that turns a status into an error.
base::Result<std::string> Client::Send(http::Request req, const std::string& path) {
  static const http::RetryPolicy kPolicy{
      .retry_transport = true,
      .certificate_hint = "\n  → Use --insecure to skip TLS verification, or check the API URL",
      .status_error = MakeAPIError,
  };
  return RestClient::Send(std::move(req), path, kPolicy);
}

base::Result<std::string> Client::Get(const std::string& path, const Query& query) {
  http::Request req;
  req.url = base_url() + path;
  if (!query.empty()) req.url += "?" + http::EncodeQuery(query);
  return Send(std::move(req), path);
}

base::Result<std::string> Client::Post(const std::string& path, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = base_url() + path;
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  return Send(std::move(req), path);
}

// `request` returns the body for an offset, `decode` turns it into a page, and `id` names a
// record; `kind` serves only messages and logs. An error on a later page discards what was read
// before, so a caller gets the full result of the loop or a failure, not a partial list. Repeated
// records are not removed here: a page with at least one new record is appended whole.
template <class T, class Request, class Decode, class Id>
base::Result<std::vector<T>> Client::Paginate(std::string_view kind, Request&& request,
                                              Decode&& decode, Id&& id, bool log_offsets) {
  std::vector<T> out;
  std::unordered_set<std::string> seen;
  int64_t offset = 0;
  int64_t pages = 0;
  for (;;) {
    auto body = request(offset);
    if (!body)
      return base::Fail(base::Wrapf(body.error(), "fetching {} (offset {}): {}", kind, offset));
    auto page = decode(*body);
    if (!page) return base::Fail(base::Wrapf(page.error(), "parsing {} response: {}", kind));
    if (page->items.empty()) break;
    const int64_t n = static_cast<int64_t>(page->items.size());
    // Records without an identifier cannot be told apart, so they count as
    // new; a page of known ones is the server going round again.
    bool fresh = false;
    for (const T& item : page->items) {
      // The key is looked up before it is inserted, otherwise each record would count as known.
      // The loop goes on after the first new record because all keys of the page must be
      // remembered for the next ones.
      std::string key = id(item);
      fresh = fresh || key.empty() || !seen.contains(key);
      if (!key.empty()) seen.insert(std::move(key));
    }
    if (!fresh) {
      logger_.Debug(fmt::format("{}: a page of records already read ends the list", kind),
                    {{"offset", static_cast<long long>(offset)}});
      break;
    }
    for (T& item : page->items) out.push_back(std::move(item));
    base::LogFields fields = {{"offset", static_cast<long long>(offset)},
                              {"fetched", static_cast<long long>(n)},
                              {"total_so_far", static_cast<unsigned long>(out.size())}};
    if (log_offsets) {
      fields.emplace_back("startOffset", static_cast<long long>(page->start_offset));
      fields.emplace_back("endOffset", static_cast<long long>(page->end_offset));
    }
    logger_.Debug(fmt::format("fetched {} page", kind), fields);
    // A short page alone does not end the list; it must also reach the reported end. At offset 200
    // with 40 records, an end offset of 240 stops here, while 300 asks for another page. A missing
    // end offset reads as 0, so then any short page is the last.
    if (n < kPageSize && offset + n >= page->end_offset) break;
    TRY(CheckPageBound(++pages, out.size()));
    // Follows the server's end offset when it lies ahead, otherwise steps by the page size: from
    // offset 100, an end of 250 leads to 250, and an end of 0 leads to 200. Staying at the same
    // offset would only fetch the same page again.
    int64_t next = page->end_offset > offset ? page->end_offset : offset + kPageSize;
    // An offset past what 64 bits hold cannot name a page.
    if (offset > INT64_MAX - kPageSize) break;
    offset = next;
  }
  return out;
}

base::Result<std::vector<Endpoint>> Client::FetchEndpoints(const std::vector<std::string>& labels,
                                                           const std::string& host_filter,
                                                           const std::string& source_type,
                                                           const std::string& source) {
  // Captures the filters by reference, which is sound because MergeOver calls it before this
  // method returns. Each label gets its own paginated run with the same other filters, so the
  // result holds endpoints found under at least one of the labels.
  auto one = [&](const std::string& label) {
    return Paginate<Endpoint>(
        "endpoints",
        [&](int64_t offset) {
          Query q = {{"limit", std::to_string(kPageSize)}, {"offset", std::to_string(offset)}};
          // The label is empty when the caller gave none, and the parameter is then left out, as
          // are the other filters when empty.
          if (!label.empty()) q.emplace_back("label", label);
          if (!host_filter.empty()) q.emplace_back("host", host_filter);
          if (!source_type.empty()) q.emplace_back("sourceType", source_type);
          if (!source.empty()) q.emplace_back("source", source);
          return Get("/v1/unified-inventory/endpoints", q);
        },
        DecodeEndpoints, EndpointKey, true);
  };
  return MergeOver<Endpoint>(labels, "fetching endpoints for label", one, EndpointKey);
}

base::Result<std::vector<PostureGap>> Client::FetchPostureGaps(
    const std::vector<std::string>& labels, const std::vector<std::string>& severities,
    const std::vector<std::string>& statuses) {
  auto one = [&](const std::string& label) {
    return Paginate<PostureGap>(
        "posture gaps",
        [&](int64_t offset) {
          Query q = {{"limit", std::to_string(kPageSize)}, {"offset", std::to_string(offset)}};
          if (!label.empty()) q.emplace_back("label", label);
          // Severities and statuses go into a single parameter each, joined by commas (high and
          // low become "high,low"), unlike labels, which take one run apiece.
          if (!severities.empty()) q.emplace_back("severity", Join(severities, ","));
          if (!statuses.empty()) q.emplace_back("status", Join(statuses, ","));
          return Get("/v1/apigovern/posture/gaps", q);
        },
        DecodePostureGaps, PostureGapKey, false);
  };
  return MergeOver<PostureGap>(labels, "fetching posture gaps for label", one, PostureGapKey);
}

base::Result<std::vector<Attacker>> Client::FetchAttackers(
    const std::vector<std::string>& statuses) {
  auto one = [&](const std::string& status) {
    return Paginate<Attacker>(
        "attackers",
        [&](int64_t offset) -> base::Result<std::string> {
          // Limit and offset travel in a JSON body here, rebuilt for each page, instead of in the
          // query.
          base::Json body = {{"limit", kPageSize}, {"offset", offset}};
          if (!status.empty()) body["status"] = status;
          return Post("/v2/attackers",
                      body.dump(-1, ' ', false, base::Json::error_handler_t::replace));
        },
        DecodeAttackers, AttackerKey, false);
  };
  return MergeOver<Attacker>(statuses, "fetching attackers with status", one, AttackerKey);
}

// Endpoints and gaps are matched on host, path and method. Only the method ignores case: a gap
// with "get" on /a matches an endpoint with "GET" on /a of the same host, but /A does not. The
// order of the gaps is kept, and with no endpoints the result is empty.
std::vector<PostureGap> FilterPostureGapsByEndpointScope(const std::vector<PostureGap>& gaps,
                                                         const std::vector<Endpoint>& endpoints) {
  std::unordered_set<std::string> scope;
  for (const Endpoint& e : endpoints)
    scope.insert(e.host + "|" + e.api_path + "|" + Upper(e.method));
  std::vector<PostureGap> out;
  for (const PostureGap& g : gaps)
    if (scope.count(g.host + "|" + g.endpoint_path + "|" + Upper(g.method))) out.push_back(g);
  return out;
}

// Keeps attackers whose API id equals an endpoint's id exactly, in their given order. As above, an
// empty endpoint list lets nothing through rather than switching the filter off.
std::vector<Attacker> FilterAttackersByEndpointIDs(const std::vector<Attacker>& attackers,
                                                   const std::vector<Endpoint>& endpoints) {
  std::unordered_set<std::string> ids;
  for (const Endpoint& e : endpoints) ids.insert(e.id);
  std::vector<Attacker> out;
  for (const Attacker& a : attackers)
    if (ids.count(a.api_id)) out.push_back(a);
  return out;
}

}  // namespace qb::converters::salt
