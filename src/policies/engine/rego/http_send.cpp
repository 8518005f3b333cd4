#include "policies/engine/rego/http_send.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "policies/engine/builtins/registry.h"
#include "policies/netguard/netguard.h"
#include "rego/builtins.h"
#include "rego/json.h"

namespace qb::policies::engine::rego {

namespace {

using ::rego::Kind;
using ::rego::Value;

Value StrKey(const char* k) { return Value::Str(k); }

// Go prints the method of a failed request as "Get", "Post", ...
std::string MethodWord(const std::string& m) {
  std::string w = base::AsciiLower(m);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

struct ParsedUrl {
  std::string scheme, host;
  int port = 0;
};

base::Result<ParsedUrl> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return base::Failf("parse {}: invalid URL", base::Quote(url));
  ParsedUrl p;
  auto part = [&](CURLUPart what, unsigned flags) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u.get(), what, &v, flags) != CURLUE_OK || !v) return {};
    std::string s(v);
    curl_free(v);
    return s;
  };
  p.scheme = base::AsciiLower(part(CURLUPART_SCHEME, 0));
  p.host = part(CURLUPART_HOST, 0);
  if (p.host.size() > 1 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port.empty() ? 0 : std::atoi(port.c_str());
  return p;
}

// The target of a redirect, relative to the URL that answered.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* v = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string s(v);
  curl_free(v);
  return s;
}

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool enable_redirect = false;
  bool force_json_decode = false;
  bool raise_error = true;
  bool insecure = false;
  std::chrono::nanoseconds timeout = kDefaultHttpTimeout;
  std::string ca_file, ca_pem, cert_file, cert_pem, key_file, key_pem;
};

std::string TextOf(const Value& v) { return v.Is(Kind::kString) ? v.AsString() : std::string(); }

base::Result<Request> ReadRequest(const Value& req) {
  Request r;
  if (Value m = req.Get(StrKey("method")); m.Is(Kind::kString)) {
    r.method = m.AsString();
    std::transform(r.method.begin(), r.method.end(), r.method.begin(),
                   [](unsigned char c) { return std::toupper(c); });
  }
  r.url = TextOf(req.Get(StrKey("url")));
  if (r.url.empty()) return base::Fail("missing required request parameter \"url\"");
  if (Value h = req.Get(StrKey("headers")); h.Is(Kind::kObject)) {
    for (const auto& [k, v] : h.Fields()) {
      std::string key = k.Is(Kind::kString) ? k.AsString() : k.ToString();
      std::string val = v.Is(Kind::kString) ? v.AsString() : v.ToJson();
      r.headers.push_back(key + ": " + val);
    }
  }
  if (Value b = req.Get(StrKey("raw_body")); b.Is(Kind::kString)) r.body = b.AsString();
  if (Value b = req.Get(StrKey("body")); b.IsDefined() && !b.Is(Kind::kNull)) {
    r.body = b.ToJson();
    r.headers.push_back("Content-Type: application/json");
  }
  auto flag = [&](const char* k, bool dflt) {
    Value v = req.Get(StrKey(k));
    return v.Is(Kind::kBool) ? v.AsBool() : dflt;
  };
  r.enable_redirect = flag("enable_redirect", false);
  r.force_json_decode = flag("force_json_decode", false);
  r.raise_error = flag("raise_error", true);
  r.insecure = flag("tls_insecure_skip_verify", false);
  if (Value t = req.Get(StrKey("timeout")); t.IsDefined()) {
    if (t.Is(Kind::kString)) {
      auto d = base::ParseDuration(t.AsString());
      if (!d) return base::Fail(base::Wrap("invalid timeout", d.error()));
      r.timeout = *d;
    } else if (t.Is(Kind::kNumber)) {
      if (auto n = t.AsNumber().AsInt64()) r.timeout = std::chrono::nanoseconds(*n);
    }
  }
  r.ca_file = TextOf(req.Get(StrKey("tls_ca_cert_file")));
  r.cert_file = TextOf(req.Get(StrKey("tls_client_cert_file")));
  r.key_file = TextOf(req.Get(StrKey("tls_client_key_file")));
  auto env = [&](const char* k) {
    std::string name = TextOf(req.Get(StrKey(k)));
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  r.ca_pem = env("tls_ca_cert_env_variable");
  r.cert_pem = env("tls_client_cert_env_variable");
  r.key_pem = env("tls_client_key_env_variable");
  return r;
}

struct Response {
  long status_code = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool too_large = false;
};

struct Transfer {
  Response* resp;
  const Context* ctx;
};

size_t WriteBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->resp->body.size() + len > kMaxResponseBody) {
    t->resp->too_large = true;
    return 0;
  }
  t->resp->body.append(data, len);
  return len;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue): start over.
    t->resp->headers.clear();
    size_t sp = line.find(' ');
    t->resp->status_line = sp == std::string::npos ? "" : line.substr(sp + 1);
  } else if (size_t colon = line.find(':'); colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    t->resp->headers.emplace_back(base::AsciiLower(line.substr(0, colon)), v);
  }
  return size * n;
}

int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  return t->ctx->Done() ? 1 : 0;
}

bool HostAllowed(const builtins::EvalContext* e, const std::string& host) {
  if (!e || !e->allowed_hosts) return true;
  const auto& list = *e->allowed_hosts;
  return std::find(list.begin(), list.end(), host) != list.end();
}

// One request, without following redirects.
base::Result<Response> Perform(const Request& r, const std::string& method, const std::string& url,
                               bool with_body, const netguard::Transport* transport,
                               const Context& ctx) {
  ParsedUrl pu = TRY(ParseUrl(url));
  if (pu.scheme != "http" && pu.scheme != "https")
    return base::Failf("unsupported protocol scheme {}", base::Quote(pu.scheme));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return base::Fail("cannot create HTTP handle");
  Response resp;
  Transfer tr{&resp, &ctx};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &tr);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &tr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &tr);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Context::Clock::duration>(r.timeout, ctx.Deadline() - Context::Clock::now()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (with_body && r.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
  }
  curl_slist* hdrs = nullptr;
  for (const auto& line : r.headers) hdrs = curl_slist_append(hdrs, line.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(hdrs, &curl_slist_free_all);
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  if (r.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  auto blob = [&](CURLoption opt, const std::string& pem) {
    curl_blob b{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, opt, &b);
  };
  if (!r.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file.c_str());
  if (!r.ca_pem.empty()) blob(CURLOPT_CAINFO_BLOB, r.ca_pem);
  if (!r.cert_file.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, r.cert_file.c_str());
  if (!r.cert_pem.empty()) blob(CURLOPT_SSLCERT_BLOB, r.cert_pem);
  if (!r.key_file.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, r.key_file.c_str());
  if (!r.key_pem.empty()) blob(CURLOPT_SSLKEY_BLOB, r.key_pem);

  std::unique_ptr<netguard::CurlBinding> binding;
  if (transport) binding = TRY(netguard::AttachTransport(*transport, c, ctx, pu.host, pu.port));
  CURLcode rc = curl_easy_perform(c);
  if (resp.too_large) return base::Failf("response body exceeds {} bytes", kMaxResponseBody);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Fail("context deadline exceeded");
  if (rc != CURLE_OK) return base::Fail(curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status_code);
  return resp;
}

Value ResponseValue(const Response& resp, bool force_json) {
  std::vector<std::pair<std::string, std::vector<Value>>> grouped;
  std::string content_type;
  for (const auto& [k, v] : resp.headers) {
    if (k == "content-type" && content_type.empty()) content_type = base::AsciiLower(v);
    auto it = std::find_if(grouped.begin(), grouped.end(), [&](auto& g) { return g.first == k; });
    if (it == grouped.end())
      grouped.push_back({k, {Value::Str(v)}});
    else
      it->second.push_back(Value::Str(v));
  }
  std::vector<::rego::Field> hf;
  for (auto& [k, vs] : grouped) hf.emplace_back(Value::Str(k), Value::Array(std::move(vs)));
  Value body = Value::Null();
  if (force_json || content_type.find("json") != std::string::npos) {
    if (auto j = ::rego::ParseJson(resp.body)) body = *j;
  }
  std::string status =
      resp.status_line.empty() ? std::to_string(resp.status_code) : resp.status_line;
  return Value::Object({
      {StrKey("status"), Value::Str(status)},
      {StrKey("status_code"), Value::Int(resp.status_code)},
      {StrKey("headers"), Value::Object(std::move(hf))},
      {StrKey("raw_body"), Value::Str(resp.body)},
      {StrKey("body"), body},
  });
}

// The request with redirects followed by hand, so that every hop passes
// the scheme, allow-list and network checks again.
base::Result<Value> Send(const Value& req, const builtins::EvalContext* e,
                         const netguard::Transport* transport, const Context& ctx) {
  Request r = TRY(ReadRequest(req));
  bool restrictive = !(e && e->permissive);
  std::string method = r.method, url = r.url;
  bool with_body = true;
  for (int hop = 0;; ++hop) {
    auto fail = [&](const base::Error& cause) -> base::Result<Value> {
      base::Error err = base::Wrapf(cause, "{} {}: {}", MethodWord(method), base::Quote(url));
      if (r.raise_error) return base::Fail(err);
      return Value::Object(
          {{StrKey("status_code"), Value::Int(0)},
           {StrKey("error"),
            Value::Object({{StrKey("code"), Value::Str("eval_http_send_network_error")},
                           {StrKey("message"), Value::Str(err.Message())}})}});
    };
    if (hop > 0 && restrictive) {
      if (auto st = CheckHttpRequest(Value::Object({{StrKey("url"), Value::Str(url)}})); !st)
        return base::Fail(st.error());
    }
    auto pu = ParseUrl(url);
    if (!pu) return fail(pu.error());
    if (!HostAllowed(e, pu->host)) return base::Failf("unallowed host: {}", pu->host);
    auto resp = Perform(r, method, url, with_body, transport, ctx);
    if (!resp) return fail(resp.error());
    long code = resp->status_code;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!r.enable_redirect || !redirect) return ResponseValue(*resp, r.force_json_decode);
    std::string location;
    for (const auto& [k, v] : resp->headers)
      if (k == "location") location = v;
    if (location.empty()) return ResponseValue(*resp, r.force_json_decode);
    if (hop + 1 > kMaxRedirects)
      return fail(base::Errorf("stopped after {} redirects", kMaxRedirects));
    auto next = ResolveReference(url, location);
    if (!next)
      return fail(base::Errorf("failed to parse Location header {}", base::Quote(location)));
    if (code != 307 && code != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      with_body = false;
    }
    url = *next;
  }
}

base::Status HttpSend(const ::rego::BuiltinContext& bctx, std::span<const Value> ops,
                      const builtins::ResultCallback& result) {
  const Value& req = ops[0];
  if (!req.Is(Kind::kObject)) return base::Fail(::rego::OperandTypeError(1, req, "object"));
  const builtins::EvalContext* e = builtins::EvalContextOf(bctx);
  if (!(e && e->permissive)) TRY(CheckHttpRequest(req));
  std::shared_ptr<netguard::Transport> transport;
  if (e && e->public_targets_only) transport = netguard::SharedRestrictedTransport();
  Context ctx = builtins::ContextOf(bctx);
  Value v = TRY(Send(req, e, transport.get(), ctx));
  return result(std::move(v));
}

}  // namespace

base::Result<GuardedResponse> FetchGuarded(const Context& ctx, const GuardedRequest& request,
                                           const HopCheck& check, bool public_targets_only) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<netguard::Transport> transport;
  if (public_targets_only) transport = netguard::SharedRestrictedTransport();
  Request r;
  r.headers = request.headers;
  r.body = request.body;
  r.timeout = std::chrono::hours(24);  // the context's deadline governs
  std::string method = request.method, url = request.url;
  bool with_body = true;
  for (int hop = 0;; ++hop) {
    ParsedUrl pu = TRY(ParseUrl(url));
    if (pu.scheme != "http" && pu.scheme != "https")
      return base::Failf("url scheme {} is not allowed", base::Quote(pu.scheme));
    TRY(check(url, pu.host));
    Response resp = TRY(Perform(r, method, url, with_body, transport.get(), ctx));
    long code = resp.status_code;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location;
    for (const auto& [k, v] : resp.headers)
      if (k == "location") location = v;
    if (!redirect || location.empty())
      return GuardedResponse{code, std::move(resp.headers), std::move(resp.body)};
    if (hop + 1 > kMaxRedirects) return base::Failf("stopped after {} redirects", kMaxRedirects);
    auto next = ResolveReference(url, location);
    if (!next) return base::Failf("failed to parse Location header {}", base::Quote(location));
    if (code != 307 && code != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      with_body = false;
    }
    url = *next;
  }
}

std::optional<std::string> UrlScheme(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      return base::AsciiLower(std::string(url.substr(0, i)));
    }
    break;
  }
  // No scheme: a colon in the first path segment does not parse.
  size_t colon = url.find(':'), slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
    return std::nullopt;
  return std::string();
}

base::Status CheckHttpRequest(const Value& request) {
  if (!request.Is(Kind::kObject)) return base::Ok();
  if (const Value* u = request.Find(StrKey("url"))) {
    std::string text = u->Is(Kind::kString) ? u->AsString() : std::string();
    auto scheme = UrlScheme(text);
    if (scheme && *scheme != "http" && *scheme != "https")
      return base::Failf("url scheme {} is not allowed", base::Quote(*scheme));
  }
  for (auto k : kRefusedRequestOptions) {
    if (request.Find(Value::Str(std::string(k))))
      return base::Failf("request option {} is not allowed", Value::Str(std::string(k)).ToString());
  }
  // Switching certificate checks off would let anyone on the path answer.
  if (const Value* v = request.Find(StrKey("tls_insecure_skip_verify")); v && !v->IsFalse())
    return base::Failf("request option {} is not allowed",
                       Value::Str("tls_insecure_skip_verify").ToString());
  return base::Ok();
}

void InstallHttpSend() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::rego::BuiltinDecl d;
    d.name = "http.send";
    d.args = {"object"};
    d.arg_names = {"request"};
    d.result = "object";
    d.description = "Returns a HTTP response to the given HTTP request.";
    d.categories = {"http"};
    d.nondeterministic = true;
    (void)builtins::Register(std::move(d), &HttpSend);
  });
}

}  // namespace qb::policies::engine::rego
