#include "policies/engine/rego/http_send.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "http/client.h"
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
  auto parts = http::ParseUrl(url);
  if (!parts) return base::Failf("parse {}: invalid URL", base::Quote(url));
  return ParsedUrl{parts->scheme, parts->host, parts->port};
}

// The target of a redirect, relative to the URL that answered.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  std::string next = http::ResolveReference(base, ref);
  if (next.empty()) return std::nullopt;
  return next;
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
};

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
  http::Request req{.method = method, .url = url};
  for (const auto& line : r.headers) {
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  if (with_body && r.body) {
    req.body = *r.body;
    req.has_body = true;
  }
  http::Options o{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout),
                  .max_body = kMaxResponseBody,
                  // The system's roots give way to the request's own authority.
                  .tls = {.ca_file = r.ca_file,
                          .ca_pem = r.ca_pem,
                          .replace_system_roots = true,
                          .cert_file = r.cert_file,
                          .cert_pem = r.cert_pem,
                          .key_file = r.key_file,
                          .key_pem = r.key_pem,
                          .insecure = r.insecure}};
  if (o.timeout.count() <= 0) o.timeout = std::chrono::milliseconds(1);
  if (transport) o = netguard::WithTransport(*transport, std::move(o));
  auto resp = http::Fetch(ctx, req, o);
  if (!resp) {
    if (http::IsKind(resp.error(), http::ErrorKind::kCancelled))
      return base::Fail("context deadline exceeded");
    // The guard's refusals and dial failures come as they are.
    if (!http::FailureOf(resp.error())) return base::Fail(resp.error());
    return base::Fail(http::ShortText(resp.error()));
  }
  return Response{resp->status, std::move(resp->status_line), std::move(resp->headers),
                  std::move(resp->body)};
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
