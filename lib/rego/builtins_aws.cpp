// providers.aws.sign_req: AWS Signature Version 4 by the Authorization
// header, single chunk. The request keeps its fields; its headers gain
// Authorization, X-Amz-Date, X-Amz-Security-Token (with a session token)
// and, for s3 and glacier, X-Amz-Content-Sha256. The authorization,
// user-agent and x-amzn-trace-id headers are not signed: proxies change them.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "base/gotext.h"
#include "rego/builtins_impl.h"

namespace rego {

namespace {

std::string Sha256(const std::string& in) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), buf, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(buf), n);
}

std::string HmacSha256(const std::string& key, const std::string& in) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(in.data()),
       in.size(), buf, &n);
  return std::string(reinterpret_cast<char*>(buf), n);
}

std::string HexLower(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string UriEncode(const std::string& s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/'))
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string UriDecode(const std::string& s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += plus_is_space && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string CollapseBlanks(const std::string& s) {
  // Leading and trailing blanks go; inner runs of blanks become one.
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

const Value* MemberByKey(const Value& obj, const char* key) { return obj.Find(Value::Str(key)); }

base::Result<std::string> Text(const Value& obj, const char* key, const char* what, bool required) {
  const Value* v = MemberByKey(obj, key);
  if (!v) {
    if (required) return Err("{} is missing the required field \"{}\"", what, key);
    return std::string();
  }
  if (!v->Is(Kind::kString)) return Err("{} field \"{}\" must be a string", what, key);
  return v->AsString();
}

Out SignRequest(const Value& req, const Value& cfg, const Value& time_ns) {
  std::string url = TRY(Text(req, "url", "request", true));
  std::string method = TRY(Text(req, "method", "request", true));
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  std::string access = TRY(Text(cfg, "aws_access_key", "aws_config", true));
  std::string secret = TRY(Text(cfg, "aws_secret_access_key", "aws_config", true));
  std::string service = TRY(Text(cfg, "aws_service", "aws_config", true));
  std::string region = TRY(Text(cfg, "aws_region", "aws_config", true));
  std::string token = TRY(Text(cfg, "aws_session_token", "aws_config", false));
  bool unsigned_payload = false;
  if (const Value* d = MemberByKey(cfg, "disable_payload_signing")) {
    if (!d->Is(Kind::kBool))
      return Err("aws_config field \"disable_payload_signing\" must be a boolean");
    unsigned_payload = d->AsBool();
  }

  // scheme://host[:port][/path][?query][#fragment]
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Err("invalid request url: {}", url);
  std::string rest = url.substr(scheme_end + 3);
  if (auto f = rest.find('#'); f != std::string::npos) rest.resize(f);
  size_t path_at = rest.find_first_of("/?");
  std::string host = rest.substr(0, path_at);
  if (host.empty()) return Err("invalid request url: {}", url);
  std::string path = "/", query;
  if (path_at != std::string::npos) {
    std::string pq = rest.substr(path_at);
    size_t q = pq.find('?');
    if (q != std::string::npos) {
      query = pq.substr(q + 1);
      pq.resize(q);
    }
    if (!pq.empty()) path = pq;
  }
  // Each segment encoded once for s3, twice (its escaped form again) elsewhere.
  std::string canonical_path = UriEncode(UriDecode(path, false), true);
  if (service != "s3") canonical_path = UriEncode(canonical_path, true);

  std::vector<std::pair<std::string, std::string>> params;
  for (size_t i = 0; i <= query.size() && !query.empty();) {
    size_t amp = query.find('&', i);
    std::string kv = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
    if (!kv.empty()) {
      size_t eq = kv.find('=');
      std::string k = UriDecode(kv.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : UriDecode(kv.substr(eq + 1), true);
      params.emplace_back(UriEncode(k, false), UriEncode(v, false));
    }
    if (amp == std::string::npos) break;
    i = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string canonical_query;
  for (const auto& [k, v] : params)
    canonical_query += (canonical_query.empty() ? "" : "&") + k + "=" + v;

  std::string body;
  if (const Value* raw = MemberByKey(req, "raw_body")) {
    if (!raw->Is(Kind::kString)) return Err("request field \"raw_body\" must be a string");
    body = raw->AsString();
  } else if (const Value* b = MemberByKey(req, "body"); b && !b->Is(Kind::kNull)) {
    body = b->ToJson();
  }

  std::vector<Field> out_headers;
  std::map<std::string, std::string> signed_headers;  // lower-case name -> value
  std::string payload_hash;
  if (const Value* h = MemberByKey(req, "headers")) {
    if (!h->Is(Kind::kObject)) return Err("request field \"headers\" must be an object");
    for (const auto& [k, v] : h->Fields()) {
      if (!k.Is(Kind::kString)) continue;
      std::string value = v.Is(Kind::kString) ? v.AsString() : v.ToJson();
      out_headers.emplace_back(k, Value::Str(value));
      std::string name = base::AsciiLower(k.AsString());
      if (name == "authorization" || name == "user-agent" || name == "x-amzn-trace-id") continue;
      if (name == "x-amz-content-sha256") payload_hash = value;  // the caller's own digest
      auto& slot = signed_headers[name];
      slot = slot.empty() ? CollapseBlanks(value) : slot + "," + CollapseBlanks(value);
    }
  }
  if (payload_hash.empty())
    payload_hash = unsigned_payload ? "UNSIGNED-PAYLOAD" : HexLower(Sha256(body));

  if (!time_ns.Is(Kind::kNumber)) return Bad(3, time_ns, "number");
  auto ns = time_ns.AsNumber().Floor().AsInt64();
  if (!ns) return Err("time_ns is out of range");
  std::time_t secs = static_cast<std::time_t>(*ns / 1'000'000'000 - (*ns % 1'000'000'000 < 0));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char amz_date[32], day[16];
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);

  auto add = [&](const std::string& name, const std::string& value) {
    // A header the caller gave under any letter case is replaced.
    std::string lower = base::AsciiLower(name);
    std::erase_if(out_headers,
                  [&](const Field& f) { return base::AsciiLower(f.first.AsString()) == lower; });
    out_headers.emplace_back(Value::Str(name), Value::Str(value));
  };
  signed_headers["host"] = host;
  signed_headers["x-amz-date"] = amz_date;
  add("X-Amz-Date", amz_date);
  if (service == "s3" || service == "glacier") {
    signed_headers["x-amz-content-sha256"] = payload_hash;
    add("X-Amz-Content-Sha256", payload_hash);
  }
  if (!token.empty()) {
    signed_headers["x-amz-security-token"] = token;
    add("X-Amz-Security-Token", token);
  }

  std::string canonical_headers, names;
  for (const auto& [k, v] : signed_headers) {
    canonical_headers += k + ":" + v + "\n";
    names += (names.empty() ? "" : ";") + k;
  }
  std::string canonical = method + "\n" + canonical_path + "\n" + canonical_query + "\n" +
                          canonical_headers + "\n" + names + "\n" + payload_hash;
  std::string scope = std::string(day) + "/" + region + "/" + service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                        HexLower(Sha256(canonical));
  std::string key = HmacSha256("AWS4" + secret, day);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  std::string signature = HexLower(HmacSha256(key, to_sign));
  add("Authorization", "AWS4-HMAC-SHA256 Credential=" + access + "/" + scope +
                           ", SignedHeaders=" + names + ", Signature=" + signature);

  std::vector<Field> fields;
  for (const auto& f : req.Fields())
    if (!(f.first.Is(Kind::kString) && f.first.AsString() == "headers")) fields.push_back(f);
  fields.emplace_back(Value::Str("headers"), Value::Object(std::move(out_headers)));
  return Value::Object(std::move(fields));
}

}  // namespace

void RegisterAwsBuiltins(BuiltinRegistry* r) {
  Def(r, "providers.aws.sign_req", {"object", "object", "number"}, "object",
      [](Ctx&, Args a) -> Out {
        REGO_KIND(0, Kind::kObject, "object");
        REGO_KIND(1, Kind::kObject, "object");
        REGO_NUM(2);
        return SignRequest(a[0], a[1], a[2]);
      });
}

}  // namespace rego
