/*
 * Plays an OpenID Connect issuer inside the test process: it generates an RSA and an EC key,
 * publishes both through an HttpServer and signs tokens with either. The key set and discovery
 * document are served as strings dumped in advance, so a change shows up only when a handler is
 * registered again. Mint fills in missing claims and signs through SignToken, and the /token
 * handler mints its answers the same way.
 */
#include "fakeoidc/issuer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>

#include "oidc/jose.h"

namespace fakeoidc {
namespace {

using nlohmann::json;

// Returns a key's number as big-endian bytes. BN_num_bytes leaves out leading zeros, so `pad` puts
// them back where a fixed width is needed: a 31-byte coordinate with pad 32 gets one zero byte in
// front.
std::string BigNumParam(EVP_PKEY* k, const char* name, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  if (out.size() < pad) out.insert(0, pad - out.size(), '\0');
  return out;
}

std::string Sign(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  // With a null buffer this call only reports the largest possible size. The second call sets len
  // to the real one, and the resize below matters because DER-encoded ECDSA signatures vary in
  // length.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// Turns OpenSSL's DER signature into the form JWS uses for ES256: r and s as 32 bytes each,
// zero-padded on the left and joined. r and s still belong to sig, so only sig is freed.
std::string DerToRaw(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out(64, '\0');
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace

// Shared by the Issuer and the /token handler. The counter is atomic because server threads raise
// it while a test may be reading it.
struct Issuer::TokenEndpoint {
  std::string request_token;
  json claims;
  std::atomic<int> requests{0};
};

json SigningKey::Jwk() const {
  if (kind == KeyKind::kRSA) {
    return {{"kty", "RSA"},
            {"kid", kid},
            {"use", "sig"},
            {"alg", "RS256"},
            {"n", oidc::Base64URLEncode(BigNumParam(key.get(), OSSL_PKEY_PARAM_RSA_N))},
            {"e", oidc::Base64URLEncode(BigNumParam(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
  }
  // JWK coordinates for P-256 have a fixed width of 32 bytes, unlike the RSA numbers above, which
  // are written without leading zeros.
  return {{"kty", "EC"},
          {"kid", kid},
          {"crv", "P-256"},
          {"x", oidc::Base64URLEncode(BigNumParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32))},
          {"y", oidc::Base64URLEncode(BigNumParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
}

base::Result<SigningKey> GenerateKey(KeyKind kind, std::string kid) {
  EVP_PKEY* k = kind == KeyKind::kRSA ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return base::Fail("key generation failed");
  return SigningKey{std::move(kid), kind, std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

// Signs the two encoded parts joined by a dot. The key must be of the kind that "alg" names. With
// an "alg" that has no branch here, or a null key for RS256 or ES256, the signature stays empty
// and the token ends in a dot.
std::string SignToken(const json& header, const json& claims, const SigningKey* key,
                      const std::string& hmac_secret) {
  std::string input =
      oidc::Base64URLEncode(header.dump()) + "." + oidc::Base64URLEncode(claims.dump());
  std::string alg = header.value("alg", "");
  std::string sig;
  if ((alg == "RS256" || alg == "ES256") && key) {
    sig = Sign(key->key.get(), input);
    if (alg == "ES256") sig = DerToRaw(sig);
  } else if (alg == "HS256") {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), hmac_secret.data(), static_cast<int>(hmac_secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    sig.assign(reinterpret_cast<char*>(mac), len);
  }
  return input + "." + oidc::Base64URLEncode(sig);
}

base::Result<std::unique_ptr<Issuer>> Issuer::Start() {
  auto issuer = std::unique_ptr<Issuer>(new Issuer());
  issuer->rsa_ = TRY(GenerateKey(KeyKind::kRSA, "rsa-1"));
  issuer->ec_ = TRY(GenerateKey(KeyKind::kEC, "ec-1"));
  issuer->server_ = TRY(HttpServer::Start());
  json jwks = {{"keys", json::array({issuer->rsa_.Jwk(), issuer->ec_.Jwk()})}};
  issuer->server_->Handle("/jwks",
                          [body = jwks.dump()](const Request&) { return Response{.body = body}; });
  // Comes after server_ is set, since both url() and the handler registration go through it.
  issuer->SetDiscoveryIssuer(issuer->url());
  return issuer;
}

// Changes only the "issuer" field; jwks_uri keeps pointing at this server, so the keys can still
// be fetched under a foreign issuer name.
void Issuer::SetDiscoveryIssuer(std::string iss) {
  json doc = {{"issuer", iss},
              {"jwks_uri", url() + "/jwks"},
              {"id_token_signing_alg_values_supported", {"RS256", "ES256"}}};
  server_->Handle("/.well-known/openid-configuration",
                  [body = doc.dump()](const Request&) { return Response{.body = body}; });
}

std::string Issuer::Mint(json claims, KeyKind kind) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Defaults apply only to absent claims, so a test can pass its own "exp" to get an expired
  // token. The default "exp" counts from now, not from a given "iat": at 1000 it is 1600.
  if (!claims.contains("iss")) claims["iss"] = url();
  if (!claims.contains("iat")) claims["iat"] = now;
  if (!claims.contains("exp")) claims["exp"] = now + 600;
  const SigningKey& key = kind == KeyKind::kRSA ? rsa_ : ec_;
  json header = {
      {"alg", kind == KeyKind::kRSA ? "RS256" : "ES256"}, {"kid", key.kid}, {"typ", "JWT"}};
  return SignToken(header, claims, &key);
}

void Issuer::EnableGitHubTokenEndpoint(std::string request_token, json claims) {
  auto ep = std::make_shared<TokenEndpoint>();
  ep->request_token = std::move(request_token);
  ep->claims = std::move(claims);
  endpoint_ = ep;
  server_->Handle("/token", [this, ep](const Request& r) {
    // Counted before the credentials are checked, so refused requests are included. Calling
    // EnableGitHubTokenEndpoint again installs a new endpoint whose count starts at 0.
    ++ep->requests;
    if (r.Header("authorization") != "bearer " + ep->request_token) {
      return Response{.status = 401, .body = R"({"message":"bad credentials"})"};
    }
    json c = ep->claims;
    std::vector<std::string> aud = r.Params("audience");
    // One audience becomes a string, any other number an array: "audience=a" gives "a", a and b
    // give ["a","b"], none gives []. This replaces an "aud" in the configured claims.
    if (aud.size() == 1) {
      c["aud"] = aud[0];
    } else {
      c["aud"] = aud;
    }
    return Response{.body = json{{"value", Mint(c)}}.dump()};
  });
}

int Issuer::token_requests() const { return endpoint_ ? endpoint_->requests.load() : 0; }

}  // namespace fakeoidc
