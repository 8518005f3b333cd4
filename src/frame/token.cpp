#include "frame/token.h"

#include <sodium.h>
#include <utf8proc.h>

#include <array>
#include <vector>

#include "base/json.h"

namespace qb::frame {

namespace {

using ::attestation::v1::Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN;
using ::attestation::v1::Attestation_Auth_AuthType_AUTH_TYPE_FEDERATED;
using ::attestation::v1::Attestation_Auth_AuthType_AUTH_TYPE_USER;

// The signing algorithms a JWT header may name; anything else is refused
// as a token we cannot read, as the usual decoders do.
constexpr std::array<std::string_view, 14> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

base::Result<base::Json> DecodeSegment(std::string_view segment, const char* what) {
  auto bytes = Base64URLDecode(segment);
  if (!bytes) return base::Failf("token is malformed: could not base64 decode {}", what);
  auto j = base::ParseJSON(*bytes);
  if (!j || !j->is_object())
    return base::Failf("token is malformed: could not JSON decode {}", what);
  return std::move(*j);
}

std::string StringClaim(const base::Json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Go's strings.EqualFold: rune by rune under simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  auto* pa = reinterpret_cast<const utf8proc_uint8_t*>(a.data());
  auto* pb = reinterpret_cast<const utf8proc_uint8_t*>(b.data());
  utf8proc_ssize_t la = static_cast<utf8proc_ssize_t>(a.size());
  utf8proc_ssize_t lb = static_cast<utf8proc_ssize_t>(b.size());
  while (la > 0 && lb > 0) {
    utf8proc_int32_t ca = 0, cb = 0;
    utf8proc_ssize_t na = utf8proc_iterate(pa, la, &ca);
    utf8proc_ssize_t nb = utf8proc_iterate(pb, lb, &cb);
    if (na < 1) na = 1, ca = 0xFFFD;
    if (nb < 1) nb = 1, cb = 0xFFFD;
    if (ca != cb && utf8proc_tolower(ca) != utf8proc_tolower(cb) &&
        utf8proc_toupper(ca) != utf8proc_toupper(cb))
      return false;
    pa += na, la -= na, pb += nb, lb -= nb;
  }
  return la == 0 && lb == 0;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  if (sodium_init() < 0) abort();
  size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(cap - 1);  // the terminating NUL
  return out;
}

base::Result<std::string> Base64URLDecode(std::string_view text) {
  if (sodium_init() < 0) abort();
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return base::Fail("illegal base64url data");
  out.resize(len);
  return out;
}

base::Result<std::optional<ParsedToken>> ParseToken(std::string_view raw) {
  if (raw.empty()) return std::nullopt;

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = raw.find('.', start);
    parts.push_back(raw.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3)
    return base::Fail("token is malformed: token contains an invalid number of segments");
  base::Json header = TRY(DecodeSegment(parts[0], "header"));
  base::Json claims = TRY(DecodeSegment(parts[1], "claim"));
  auto alg = header.find("alg");
  bool known = false;
  if (alg != header.end() && alg->is_string()) {
    std::string name = alg->get<std::string>();
    for (std::string_view a : kKnownAlgorithms) known = known || name == a;
  }
  if (!known) return base::Fail("token is unverifiable: signing method (alg) is unavailable");

  std::string audience;
  auto aud = claims.find("aud");
  if (aud == claims.end()) return std::nullopt;
  if (aud->is_string()) {
    audience = aud->get<std::string>();
  } else if (aud->is_array()) {
    if (!aud->empty() && (*aud)[0].is_string()) audience = (*aud)[0].get<std::string>();
  } else {
    return std::nullopt;
  }
  if (audience.empty()) return std::nullopt;

  ParsedToken t;
  if (audience == kFederatedAudience) {
    auto iss = claims.find("iss");
    if (iss == claims.end() || !iss->is_string()) return std::nullopt;
    t.token_type = Attestation_Auth_AuthType_AUTH_TYPE_FEDERATED;
    t.id = iss->get<std::string>();
    t.subject = StringClaim(claims, "sub");
  } else if (audience == kUserAudience) {
    t.token_type = Attestation_Auth_AuthType_AUTH_TYPE_USER;
    t.id = StringClaim(claims, "user_id");
  } else if (audience == kAPITokenAudience) {
    t.token_type = Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN;
    t.id = StringClaim(claims, "jti");
    t.org_id = StringClaim(claims, "org_id");
    t.org_name = StringClaim(claims, "org_name");
    t.name = StringClaim(claims, "token_name");
  } else {
    return std::nullopt;
  }
  if (t.id.empty()) return std::nullopt;
  return t;
}

std::string MismatchedOrganization(std::string_view raw, std::string_view org_name) {
  auto parsed = ParseToken(raw);
  if (!parsed || !*parsed) return "";
  const ParsedToken& t = **parsed;
  if (t.token_type != Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN || t.org_name.empty())
    return "";
  if (EqualFold(t.org_name, org_name)) return "";
  return t.org_name;
}

}  // namespace qb::frame
