// A fake OpenID Connect issuer: discovery document, key set (one RSA and
// one EC P-256 key made at start), token minting, and the GitHub Actions
// token endpoint at "/token".
//
//   auto issuer = TRY(fakeoidc::Issuer::Start());
//   std::string raw = issuer->Mint({{"aud", "quillbeam"}, {"runner_environment",
//   "github-hosted"}}); env["ACTIONS_ID_TOKEN_REQUEST_URL"] = issuer->url() + "/token";
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "fakeoidc/http_server.h"

namespace fakeoidc {

enum class KeyKind { kRSA, kEC };

struct SigningKey {
  std::string kid;
  KeyKind kind = KeyKind::kRSA;
  std::shared_ptr<EVP_PKEY> key;
  nlohmann::json Jwk() const;
};

base::Result<SigningKey> GenerateKey(KeyKind kind, std::string kid);

// header.payload.signature with the given header (its "alg" decides the
// signature: RS256, ES256, HS256 with `hmac_secret`, or "none").
std::string SignToken(const nlohmann::json& header, const nlohmann::json& claims,
                      const SigningKey* key, const std::string& hmac_secret = "");

class Issuer {
 public:
  static base::Result<std::unique_ptr<Issuer>> Start();

  // "http://127.0.0.1:PORT", the issuer address of its tokens.
  std::string url() const { return server_->url(); }
  HttpServer& server() { return *server_; }
  const SigningKey& rsa() const { return rsa_; }
  const SigningKey& ec() const { return ec_; }

  // Claims plus "iss" (this issuer) and "exp"/"iat" (ten minutes) unless
  // given; signed with the RSA key or the EC key.
  std::string Mint(nlohmann::json claims, KeyKind kind = KeyKind::kRSA) const;

  // The "issuer" the discovery document names (default: url()).
  void SetDiscoveryIssuer(std::string issuer);

  // The GitHub endpoint: checks "Authorization: bearer <request_token>" and
  // answers {"value": Mint(claims + "aud": the audience parameters)}.
  void EnableGitHubTokenEndpoint(std::string request_token, nlohmann::json claims);
  int token_requests() const;

 private:
  struct TokenEndpoint;
  Issuer() = default;
  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<TokenEndpoint> endpoint_;
  SigningKey rsa_;
  SigningKey ec_;
};

}  // namespace fakeoidc
