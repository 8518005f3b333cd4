#include "oidc/provider.h"

#include <fmt/format.h>

#include <cmath>

#include "oidc/json_limits.h"

namespace oidc {
namespace {

using Clock = std::chrono::system_clock;
using nlohmann::json;

// Clocks of issuer and verifier drift; a token is accepted this long
// before its "nbf".
constexpr auto kNotBeforeLeeway = std::chrono::minutes(5);

base::Result<std::string> Fetch(std::string_view url, const HttpOptions& http) {
  HttpOptions o = http;
  o.https_only = true;
  o.max_body = std::min<size_t>(o.max_body, 1 << 20);
  o.truncate_body = false;
  o.headers.push_back({"Accept", "application/json"});
  HttpResponse res = TRY(HttpGet(url, o));
  if (res.status != 200) {
    std::string body = res.body.substr(0, 512);
    return base::Failf("{}: {}", res.status_line, body);
  }
  return std::move(res.body);
}

std::string TextClaim(const json& claims, const char* key) {
  auto it = claims.find(key);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<std::optional<Clock::time_point>> TimeClaim(const json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return base::Failf("claim {:?} is not a number", key);
  double seconds = it->get<double>();
  // Far outside any real token; keeps the conversion defined.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e11) {
    return base::Failf("claim {:?} is out of range", key);
  }
  return Clock::time_point(std::chrono::seconds(static_cast<long long>(seconds)));
}

std::string FormatTime(Clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

base::Result<DiscoveryDocument> ParseDiscoveryDocument(std::string_view text) {
  json doc = TRY_WRAP("invalid discovery document", ParseJSONBounded(text));
  if (!doc.is_object()) return base::Fail("invalid discovery document: not a JSON object");
  auto issuer = doc.find("issuer");
  auto jwks = doc.find("jwks_uri");
  if (issuer == doc.end() || !issuer->is_string()) {
    return base::Fail("invalid discovery document: no \"issuer\"");
  }
  if (jwks == doc.end() || !jwks->is_string()) {
    return base::Fail("invalid discovery document: no \"jwks_uri\"");
  }
  return DiscoveryDocument{issuer->get<std::string>(), jwks->get<std::string>()};
}

base::Result<Provider> Provider::Discover(std::string_view issuer, const HttpOptions& http) {
  std::string base(issuer);
  while (base.ends_with('/')) base.pop_back();
  std::string body = TRY_WRAP("fetching discovery document",
                              Fetch(base + "/.well-known/openid-configuration", http));
  DiscoveryDocument doc = TRY(ParseDiscoveryDocument(body));
  if (doc.issuer != issuer) {
    return base::Failf("issuer mismatch: expected {:?}, the discovery document names {:?}",
                       std::string(issuer), doc.issuer);
  }
  std::string keys = TRY_WRAP("fetching key set", Fetch(doc.jwks_uri, http));
  KeySet set = TRY(KeySet::Parse(keys));
  return Provider(doc.issuer, std::move(set));
}

base::Result<IDToken> Provider::Verify(std::string_view raw_token,
                                       const VerifyConfig& config) const {
  CompactJWS jws = TRY(ParseCompactJWS(raw_token));
  TRY(keys_.VerifySignature(jws));

  IDToken token;
  token.claims = jws.claims;
  token.issuer = TextClaim(jws.claims, "iss");
  token.subject = TextClaim(jws.claims, "sub");
  token.nonce = TextClaim(jws.claims, "nonce");
  token.access_token_hash = TextClaim(jws.claims, "at_hash");
  if (auto aud = jws.claims.find("aud"); aud != jws.claims.end()) {
    if (aud->is_string()) {
      token.audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const json& a : *aud) {
        if (!a.is_string()) return base::Fail("claim \"aud\" holds a value that is not a text");
        token.audience.push_back(a.get<std::string>());
      }
    } else if (!aud->is_null()) {
      return base::Fail("claim \"aud\" is neither a text nor a list");
    }
  }
  if (token.issuer != issuer_) {
    return base::Failf("token issued by a different provider, expected {:?} got {:?}", issuer_,
                       token.issuer);
  }
  if (!config.skip_client_id_check) {
    if (config.client_id.empty()) return base::Fail("no client identifier to check the audience");
    if (std::find(token.audience.begin(), token.audience.end(), config.client_id) ==
        token.audience.end()) {
      return base::Failf("expected audience {:?}", config.client_id);
    }
  }
  Clock::time_point now = config.now ? config.now() : Clock::now();
  auto exp = TRY(TimeClaim(jws.claims, "exp"));
  if (!exp) return base::Fail("token has no expiry");
  token.expiry = *exp;
  if (*exp < now) return base::Failf("token is expired (expiry {})", FormatTime(*exp));
  if (auto iat = TRY(TimeClaim(jws.claims, "iat"))) token.issued_at = *iat;
  if (auto nbf = TRY(TimeClaim(jws.claims, "nbf")); nbf && now + kNotBeforeLeeway < *nbf) {
    return base::Failf("token is not valid yet (not before {})", FormatTime(*nbf));
  }
  return token;
}

}  // namespace oidc
