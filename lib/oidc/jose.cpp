#include "oidc/jose.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

#include "oidc/json_limits.h"

namespace oidc {
namespace {

using nlohmann::json;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Tokens are small; a key set of a few keys. Both come from the network.
constexpr size_t kMaxKeys = 100;

std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

base::Result<std::shared_ptr<EVP_PKEY>> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (!params) return base::Fail("cannot build key parameters");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok || !pkey) return base::Fail("invalid public key");
  return std::shared_ptr<EVP_PKEY>(pkey, PkeyFree{});
}

base::Result<std::shared_ptr<EVP_PKEY>> RSAKey(const json& jwk) {
  std::string n = TRY_WRAP("modulus", Base64URLDecode(Text(jwk, "n")));
  std::string e = TRY_WRAP("exponent", Base64URLDecode(Text(jwk, "e")));
  while (!n.empty() && n.front() == '\0') n.erase(0, 1);
  size_t bits = n.size() * 8;
  if (bits < 2048 || bits > 8192) return base::Failf("unsupported RSA key size {} bits", bits);
  if (e.empty() || e.size() > 8) return base::Fail("invalid RSA exponent");
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), n.size(), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), e.size(), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  base::Result<std::shared_ptr<EVP_PKEY>> out = base::Fail("invalid RSA key");
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1) {
    out = FromParams("RSA", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return out;
}

base::Result<std::shared_ptr<EVP_PKEY>> ECKey(const json& jwk) {
  if (Text(jwk, "crv") != "P-256") return base::Failf("unsupported curve {:?}", Text(jwk, "crv"));
  std::string x = TRY_WRAP("x coordinate", Base64URLDecode(Text(jwk, "x")));
  std::string y = TRY_WRAP("y coordinate", Base64URLDecode(Text(jwk, "y")));
  if (x.size() != 32 || y.size() != 32) return base::Fail("invalid P-256 coordinates");
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  base::Result<std::shared_ptr<EVP_PKEY>> out = base::Fail("invalid EC key");
  if (bld &&
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ==
          1) {
    out = FromParams("EC", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  if (!out) return out;
  // fromdata does not check that the point lies on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out->get(), nullptr);
  bool on_curve = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!on_curve) return base::Fail("EC point is not on the curve");
  return out;
}

// JWS carries ES256 signatures as r || s; OpenSSL wants DER.
base::Result<std::string> ECSignatureToDer(std::string_view raw) {
  if (raw.size() != 64) return base::Fail("invalid ES256 signature length");
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return base::Fail("invalid ES256 signature");
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return base::Fail("invalid ES256 signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool VerifyWith(const PublicKey& key, const CompactJWS& jws) {
  std::string sig = jws.signature;
  if (key.kty == "EC") {
    auto der = ECSignatureToDer(jws.signature);
    if (!der) return false;
    sig = std::move(*der);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.key.get()) == 1;
  if (ok && key.kty == "RSA") ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(jws.signing_input.data()),
                              jws.signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

base::Result<std::string> Base64URLDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return base::Fail("invalid base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    size_t v = kAlphabet.find(ch);
    if (v == std::string_view::npos) return base::Fail("invalid base64url character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

base::Result<CompactJWS> ParseCompactJWS(std::string_view token) {
  size_t a = token.find('.');
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return base::Fail("malformed token: expected three dot-separated parts");
  }
  CompactJWS jws;
  std::string header = TRY_WRAP("malformed token header", Base64URLDecode(token.substr(0, a)));
  std::string payload =
      TRY_WRAP("malformed token payload", Base64URLDecode(token.substr(a + 1, b - a - 1)));
  jws.signature = TRY_WRAP("malformed token signature", Base64URLDecode(token.substr(b + 1)));
  jws.header = TRY_WRAP("malformed token header", ParseJSONBounded(header));
  jws.claims = TRY_WRAP("malformed token payload", ParseJSONBounded(payload));
  if (!jws.header.is_object()) return base::Fail("malformed token header: not a JSON object");
  if (!jws.claims.is_object()) return base::Fail("malformed token payload: not a JSON object");
  auto alg = jws.header.find("alg");
  if (alg == jws.header.end() || !alg->is_string()) {
    return base::Fail("malformed token header: no signing algorithm");
  }
  jws.alg = alg->get<std::string>();
  if (jws.header.contains("crit")) return base::Fail("token header has critical extensions");
  auto kid = jws.header.find("kid");
  if (kid != jws.header.end()) {
    if (!kid->is_string()) return base::Fail("malformed token header: key id is not a text");
    jws.kid = kid->get<std::string>();
  }
  jws.signing_input = std::string(token.substr(0, b));
  return jws;
}

base::Result<KeySet> KeySet::Parse(std::string_view text) {
  json doc = TRY_WRAP("invalid key set", ParseJSONBounded(text));
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    return base::Fail("invalid key set: no \"keys\" list");
  }
  KeySet set;
  for (const json& jwk : doc["keys"]) {
    if (set.keys_.size() >= kMaxKeys) break;
    if (!jwk.is_object()) continue;
    std::string use = Text(jwk, "use");
    if (!use.empty() && use != "sig") continue;
    PublicKey key{.kid = Text(jwk, "kid"), .kty = Text(jwk, "kty"), .alg = Text(jwk, "alg")};
    base::Result<std::shared_ptr<EVP_PKEY>> pkey = base::Fail("unsupported key type");
    if (key.kty == "RSA") pkey = RSAKey(jwk);
    if (key.kty == "EC") pkey = ECKey(jwk);
    if (!pkey) continue;  // unusable keys are left out; a token naming one fails later
    key.key = std::move(*pkey);
    set.keys_.push_back(std::move(key));
  }
  return set;
}

base::Status KeySet::VerifySignature(const CompactJWS& jws) const {
  std::string kty;
  if (jws.alg == "RS256") kty = "RSA";
  if (jws.alg == "ES256") kty = "EC";
  if (kty.empty()) return base::Failf("unsupported signing algorithm {:?}", jws.alg);
  bool tried = false;
  for (const PublicKey& key : keys_) {
    if (!jws.kid.empty() && key.kid != jws.kid) continue;
    if (key.kty != kty || (!key.alg.empty() && key.alg != jws.alg)) continue;
    tried = true;
    if (VerifyWith(key, jws)) return base::Ok();
  }
  if (!tried && !jws.kid.empty()) {
    return base::Failf("no {} key with id {:?} in the issuer's key set", jws.alg, jws.kid);
  }
  if (!tried) return base::Failf("no {} key in the issuer's key set", jws.alg);
  return base::Fail("failed to verify signature");
}

}  // namespace oidc
