// JSON Web Tokens (io.jwt.*) on OpenSSL: decoding, signature checks for the
// HMAC, RSA (PKCS #1 v1.5 and PSS), ECDSA and EdDSA algorithms, the combined
// decode_verify with its claim checks, and signing with JSON Web Keys.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "rego/builtins_impl.h"
#include "rego/json.h"

namespace rego {

namespace {

using PKey = std::shared_ptr<EVP_PKEY>;

PKey Own(EVP_PKEY* k) { return PKey(k, EVP_PKEY_free); }

struct Jwt {
  std::string header_b64, payload_b64, signature;
  Value header, payload;
  std::string SigningInput() const { return header_b64 + "." + payload_b64; }
};

base::Result<Jwt> DecodeToken(const std::string& jwt) {
  size_t a = jwt.find('.');
  size_t b = a == std::string::npos ? a : jwt.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos || jwt.find('.', b + 1) != std::string::npos)
    return base::Fail("encoded JWT must have 3 sections");
  Jwt t;
  t.header_b64 = jwt.substr(0, a);
  t.payload_b64 = jwt.substr(a + 1, b - a - 1);
  auto h = Base64UrlDecode(t.header_b64);
  auto p = Base64UrlDecode(t.payload_b64);
  auto s = Base64UrlDecode(jwt.substr(b + 1));
  if (!h || !p || !s) return base::Fail("JWT is not valid base64url");
  auto hv = ParseJson(*h);
  if (!hv || !hv->Is(Kind::kObject)) return base::Fail("JWT header is not a JSON object");
  auto pv = ParseJson(*p);
  if (!pv || !pv->Is(Kind::kObject)) return base::Fail("JWT payload is not a JSON object");
  t.header = *hv, t.payload = *pv, t.signature = *s;
  return t;
}

std::string StrField(const Value& obj, const char* key) {
  const Value* v = obj.Find(Value::Str(key));
  return v && v->Is(Kind::kString) ? v->AsString() : std::string();
}

struct Alg {
  enum Family { kHmac, kRsa, kPss, kEcdsa, kEdDsa } family;
  const EVP_MD* md;
  size_t ec_size;  // bytes of r and of s
};

std::optional<Alg> AlgOf(const std::string& name) {
  if (name == "HS256") return Alg{Alg::kHmac, EVP_sha256(), 0};
  if (name == "HS384") return Alg{Alg::kHmac, EVP_sha384(), 0};
  if (name == "HS512") return Alg{Alg::kHmac, EVP_sha512(), 0};
  if (name == "RS256") return Alg{Alg::kRsa, EVP_sha256(), 0};
  if (name == "RS384") return Alg{Alg::kRsa, EVP_sha384(), 0};
  if (name == "RS512") return Alg{Alg::kRsa, EVP_sha512(), 0};
  if (name == "PS256") return Alg{Alg::kPss, EVP_sha256(), 0};
  if (name == "PS384") return Alg{Alg::kPss, EVP_sha384(), 0};
  if (name == "PS512") return Alg{Alg::kPss, EVP_sha512(), 0};
  if (name == "ES256") return Alg{Alg::kEcdsa, EVP_sha256(), 32};
  if (name == "ES384") return Alg{Alg::kEcdsa, EVP_sha384(), 48};
  if (name == "ES512") return Alg{Alg::kEcdsa, EVP_sha512(), 66};
  if (name == "EdDSA") return Alg{Alg::kEdDsa, nullptr, 0};
  return std::nullopt;
}

std::string HmacOf(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), buf, &n);
  return std::string(reinterpret_cast<char*>(buf), n);
}

std::shared_ptr<BIGNUM> Bn(const Value& jwk, const char* key) {
  auto raw = Base64UrlDecode(StrField(jwk, key));
  if (!raw || raw->empty()) return nullptr;
  return std::shared_ptr<BIGNUM>(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), int(raw->size()), nullptr),
      BN_free);
}

const char* CurveGroup(const std::string& crv) {
  if (crv == "P-256") return "prime256v1";
  if (crv == "P-384") return "secp384r1";
  if (crv == "P-521") return "secp521r1";
  return nullptr;
}

// An Ed25519 key from an octet key pair (RFC 8037): "x" the public key,
// "d" the private one.
PKey FromOkpJwk(const Value& jwk, bool want_private) {
  if (StrField(jwk, "crv") != "Ed25519") return nullptr;
  auto raw = Base64UrlDecode(StrField(jwk, want_private ? "d" : "x"));
  if (!raw || raw->size() != 32) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  EVP_PKEY* key = want_private
                      ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, p, raw->size())
                      : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p, raw->size());
  return key ? Own(key) : nullptr;
}

// A key from one JSON Web Key (RSA, EC or Ed25519, public or private).
PKey FromJwk(const Value& jwk, bool want_private) {
  std::string kty = StrField(jwk, "kty");
  if (kty == "OKP") return FromOkpJwk(jwk, want_private);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  // The builder keeps pointers until the parameters are made.
  std::vector<std::shared_ptr<BIGNUM>> keep;
  std::string point;
  const char* type = nullptr;
  if (kty == "RSA") {
    type = "RSA";
    auto n = Bn(jwk, "n"), e = Bn(jwk, "e");
    if (!n || !e) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    keep = {n, e};
    if (want_private) {
      auto d = Bn(jwk, "d");
      if (!d) return nullptr;
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
      keep.push_back(d);
      const std::pair<const char*, const char*> kCrt[] = {{"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                          {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                          {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                                          {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                                          {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
      for (auto [k, param] : kCrt)
        if (auto v = Bn(jwk, k))
          OSSL_PARAM_BLD_push_BN(bld.get(), param, v.get()), keep.push_back(v);
    }
  } else if (kty == "EC") {
    type = "EC";
    const char* group = CurveGroup(StrField(jwk, "crv"));
    auto x = Base64UrlDecode(StrField(jwk, "x")), y = Base64UrlDecode(StrField(jwk, "y"));
    if (!group || !x || !y || x->empty() || x->size() != y->size()) return nullptr;
    point = "\x04" + *x + *y;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    if (want_private) {
      auto d = Bn(jwk, "d");
      if (!d) return nullptr;
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
      keep.push_back(d);
    }
  } else {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, want_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) <= 0)
    return nullptr;
  return Own(key);
}

// The public keys a certificate argument names: a PEM certificate or public
// key, a JSON Web Key, or a key set.
std::vector<PKey> PublicKeys(const std::string& text) {
  std::vector<PKey> out;
  if (text.find("-----BEGIN") != std::string::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                  BIO_free);
    if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      out.push_back(Own(X509_get_pubkey(cert)));
      X509_free(cert);
    } else {
      BIO_reset(bio.get());
      if (EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr))
        out.push_back(Own(k));
    }
    return out;
  }
  auto v = ParseJson(text);
  if (!v || !v->Is(Kind::kObject)) return out;
  std::vector<Value> jwks;
  if (const Value* keys = v->Find(Value::Str("keys")); keys && keys->Is(Kind::kArray))
    jwks = CopyOf(keys->Items());
  else
    jwks.push_back(*v);
  for (const auto& k : jwks)
    if (auto key = FromJwk(k, false)) out.push_back(key);
  return out;
}

bool VerifyWithKey(const Alg& alg, EVP_PKEY* key, const std::string& input, std::string sig) {
  if (alg.family == Alg::kEcdsa) {
    if (sig.size() != 2 * alg.ec_size) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG_set0(es, BN_bin2bn(p, int(alg.ec_size), nullptr),
                   BN_bin2bn(p + alg.ec_size, int(alg.ec_size), nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (len <= 0) return false;
    sig.assign(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(der);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md, nullptr, key) <= 0) return false;
  if (alg.family == Alg::kPss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

bool KeyFits(const Alg& alg, EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  switch (alg.family) {
    case Alg::kRsa:
    case Alg::kPss:
      return id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS;
    case Alg::kEcdsa:
      return id == EVP_PKEY_EC;
    case Alg::kEdDsa:
      return id == EVP_PKEY_ED25519;
    default:
      return false;
  }
}

bool VerifyToken(const Jwt& t, const Alg& alg, const std::string& secret,
                 const std::vector<PKey>& keys) {
  if (alg.family == Alg::kHmac) {
    std::string mac = HmacOf(alg.md, secret, t.SigningInput());
    return mac.size() == t.signature.size() &&
           CRYPTO_memcmp(mac.data(), t.signature.data(), mac.size()) == 0;
  }
  for (const auto& k : keys)
    if (KeyFits(alg, k.get()) && VerifyWithKey(alg, k.get(), t.SigningInput(), t.signature))
      return true;
  return false;
}

base::Result<std::string> Sign(const Alg& alg, const Value& jwk, const std::string& input) {
  if (alg.family == Alg::kHmac) {
    auto k = Base64UrlDecode(StrField(jwk, "k"));
    if (!k) return base::Fail("invalid oct key");
    return HmacOf(alg.md, *k, input);
  }
  PKey key = FromJwk(jwk, true);
  if (!key || !KeyFits(alg, key.get())) return base::Fail("the key does not fit the algorithm");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, alg.md, nullptr, key.get()) <= 0)
    return base::Fail("signing failed");
  if (alg.family == Alg::kPss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) <= 0)
    return base::Fail("signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     input.size()) <= 0)
    return base::Fail("signing failed");
  sig.resize(len);
  if (alg.family != Alg::kEcdsa) return sig;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
  if (!es) return base::Fail("signing failed");
  std::string raw(2 * alg.ec_size, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()),
               int(alg.ec_size));
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + alg.ec_size,
               int(alg.ec_size));
  ECDSA_SIG_free(es);
  return raw;
}

base::Result<Value> EncodeSign(const std::string& header_json, const std::string& payload_json,
                               const Value& jwk) {
  auto header = ParseJson(header_json);
  if (!header || !header->Is(Kind::kObject)) return base::Fail("invalid JWS header");
  auto alg = AlgOf(StrField(*header, "alg"));
  if (!alg) return base::Failf("unknown signature algorithm \"{}\"", StrField(*header, "alg"));
  std::string input = Base64UrlEncode(header_json) + "." + Base64UrlEncode(payload_json);
  auto sig = Sign(*alg, jwk, input);
  if (!sig) return std::unexpected(sig.error());
  return Value::Str(input + "." + Base64UrlEncode(*sig));
}

Value Invalid() { return Value::Array({Value::Bool(false), Value::Object({}), Value::Object({})}); }

// Whether a number claim (seconds) compares as wanted with `now_ns`.
std::optional<double> NumClaim(const Value& payload, const char* key) {
  const Value* v = payload.Find(Value::Str(key));
  if (!v || !v->Is(Kind::kNumber)) return std::nullopt;
  return v->AsNumber().ToDouble();
}

base::Result<Value> DecodeVerify(Ctx& c, const Value& jwt, const Value& cons) {
  std::string secret, alg_want, iss, aud;
  bool has_secret = false, has_aud = false, has_iss = false;
  std::vector<PKey> keys;
  bool has_cert = false;
  double now_ns = double(c.now_ns);
  for (const auto& [k, v] : cons.Fields()) {
    std::string key = k.Is(Kind::kString) ? k.AsString() : k.ToString();
    if (key == "cert" && v.Is(Kind::kString))
      has_cert = true, keys = PublicKeys(v.AsString());
    else if (key == "secret" && v.Is(Kind::kString))
      has_secret = true, secret = v.AsString();
    else if (key == "alg" && v.Is(Kind::kString))
      alg_want = v.AsString();
    else if (key == "iss" && v.Is(Kind::kString))
      has_iss = true, iss = v.AsString();
    else if (key == "aud" && v.Is(Kind::kString))
      has_aud = true, aud = v.AsString();
    else if (key == "time" && v.Is(Kind::kNumber))
      now_ns = v.AsNumber().ToDouble();
    else
      return base::Failf("unknown token validation constraint: {}", key);
  }
  if (has_cert && has_secret) return base::Fail("duplicate key constraints");
  if (!has_cert && !has_secret) return base::Fail("no key constraint");
  auto t = DecodeToken(jwt.AsString());
  if (!t) return std::unexpected(t.error());
  std::string alg_name = StrField(t->header, "alg");
  auto alg = AlgOf(alg_name);
  if (!alg || (!alg_want.empty() && alg_want != alg_name)) return Invalid();
  if ((alg->family == Alg::kHmac) != has_secret) return Invalid();
  if (!VerifyToken(*t, *alg, secret, keys)) return Invalid();
  if (auto exp = NumClaim(t->payload, "exp"); exp && now_ns >= *exp * 1e9) return Invalid();
  if (auto nbf = NumClaim(t->payload, "nbf"); nbf && now_ns < *nbf * 1e9) return Invalid();
  if (has_iss && StrField(t->payload, "iss") != iss) return Invalid();
  const Value* claim_aud = t->payload.Find(Value::Str("aud"));
  if (claim_aud) {
    if (!has_aud) return Invalid();
    bool hit = claim_aud->Is(Kind::kString) ? claim_aud->AsString() == aud : false;
    if (claim_aud->Is(Kind::kArray))
      for (const auto& x : claim_aud->Items()) hit |= x.Is(Kind::kString) && x.AsString() == aud;
    if (!hit) return Invalid();
  } else if (has_aud) {
    return Invalid();
  }
  return Value::Array({Value::Bool(true), t->header, t->payload});
}

// The JSON Web Key of a PKCS #1 RSA private key in PEM, or in Base64 of
// PEM.
Out RsaPrivateKeyJwk(const std::string& text) {
  std::string pem = text;
  if (pem.find("-----BEGIN") == std::string::npos) {
    auto raw = Base64StdDecode(text);
    if (!raw) return Err("illegal base64 data: the key is neither PEM nor Base64 of PEM");
    pem = std::move(*raw);
  }
  if (pem.find("-----BEGIN RSA PRIVATE KEY-----") == std::string::npos)
    return Err("failed to parse PEM block containing the key: want an RSA PRIVATE KEY block");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  PKey key = Own(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return Err("x509: failed to parse private key");
  std::vector<std::pair<Value, Value>> fields = {{Value::Str("kty"), Value::Str("RSA")}};
  const std::pair<const char*, const char*> kParams[] = {
      {"n", OSSL_PKEY_PARAM_RSA_N},          {"e", OSSL_PKEY_PARAM_RSA_E},
      {"d", OSSL_PKEY_PARAM_RSA_D},          {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  for (auto [name, param] : kParams) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), param, &bn) != 1) continue;
    std::string raw(size_t(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(raw.data()));
    BN_free(bn);
    fields.emplace_back(Value::Str(name), Value::Str(Base64UrlEncode(raw)));
  }
  return Value::Object(std::move(fields));
}

}  // namespace

void RegisterJwtBuiltins(BuiltinRegistry* r) {
  Def(r, "crypto.x509.parse_rsa_private_key", {"string"}, "object", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return RsaPrivateKeyJwk(a[0].AsString());
  });
  Def(r, "io.jwt.decode", {"string"}, "array", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto t = DecodeToken(a[0].AsString());
    if (!t) return std::unexpected(t.error());
    std::string hex;
    for (unsigned char ch : t->signature) hex += fmt::format("{:02x}", ch);
    return Value::Array({t->header, t->payload, Value::Str(hex)});
  });
  struct V {
    const char* name;
    const char* alg;
  };
  for (V v : {V{"io.jwt.verify_hs256", "HS256"}, V{"io.jwt.verify_hs384", "HS384"},
              V{"io.jwt.verify_hs512", "HS512"}, V{"io.jwt.verify_rs256", "RS256"},
              V{"io.jwt.verify_rs384", "RS384"}, V{"io.jwt.verify_rs512", "RS512"},
              V{"io.jwt.verify_ps256", "PS256"}, V{"io.jwt.verify_ps384", "PS384"},
              V{"io.jwt.verify_ps512", "PS512"}, V{"io.jwt.verify_es256", "ES256"},
              V{"io.jwt.verify_es384", "ES384"}, V{"io.jwt.verify_es512", "ES512"},
              V{"io.jwt.verify_eddsa", "EdDSA"}}) {
    Alg alg = *AlgOf(v.alg);
    Def(r, v.name, {"string", "string"}, "boolean", [alg](Ctx&, Args a) -> Out {
      REGO_STR(0);
      REGO_STR(1);
      auto t = DecodeToken(a[0].AsString());
      if (!t) return std::unexpected(t.error());
      if (alg.family == Alg::kHmac) return Value::Bool(VerifyToken(*t, alg, a[1].AsString(), {}));
      auto keys = PublicKeys(a[1].AsString());
      if (keys.empty()) return Err("failed to parse a PEM certificate or JWK");
      return Value::Bool(VerifyToken(*t, alg, {}, keys));
    });
  }
  Def(r, "io.jwt.decode_verify", {"string", "object"}, "array", [](Ctx& c, Args a) -> Out {
    REGO_STR(0);
    REGO_KIND(1, Kind::kObject, "object");
    return DecodeVerify(c, a[0], a[1]);
  });
  Def(r, "io.jwt.encode_sign", {"object", "object", "object"}, "string", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    REGO_KIND(1, Kind::kObject, "object");
    REGO_KIND(2, Kind::kObject, "object");
    return EncodeSign(a[0].ToJson(), a[1].ToJson(), a[2]);
  });
  Def(r, "io.jwt.encode_sign_raw", {"string", "string", "string"}, "string",
      [](Ctx&, Args a) -> Out {
        REGO_STR(0);
        REGO_STR(1);
        REGO_STR(2);
        auto jwk = ParseJson(a[2].AsString());
        if (!jwk || !jwk->Is(Kind::kObject)) return Err("invalid JWK");
        return EncodeSign(a[0].AsString(), a[1].AsString(), *jwk);
      });
}

}  // namespace rego
