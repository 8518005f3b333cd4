// OpenID Connect ID-token verification against an issuer found through its
// discovery document: signature (RS256, ES256), issuer, expiry and, unless
// switched off, the client identifier as audience.
//
//   auto provider = TRY(oidc::Provider::Discover("https://issuer.example", {.deadline = d}));
//   auto token = TRY(provider.Verify(raw, {.skip_client_id_check = true}));
//   token.audience;   // checked by the caller's own rule
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "oidc/http.h"
#include "oidc/jose.h"

namespace oidc {

struct DiscoveryDocument {
  std::string issuer;
  std::string jwks_uri;
};

// The members that verification needs; both must be texts.
base::Result<DiscoveryDocument> ParseDiscoveryDocument(std::string_view json);

struct IDToken {
  std::string issuer;
  std::string subject;
  std::vector<std::string> audience;
  std::chrono::system_clock::time_point expiry{};
  std::chrono::system_clock::time_point issued_at{};
  std::string nonce;
  std::string access_token_hash;
  nlohmann::json claims;  // every claim of the payload
};

struct VerifyConfig {
  std::string client_id;
  bool skip_client_id_check = false;
  // The clock; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class Provider {
 public:
  // Reads `issuer` + "/.well-known/openid-configuration" (the document's
  // "issuer" must equal `issuer` exactly) and then its key set. Both over
  // https, or http to a loopback host; bodies above 1 MiB are refused.
  static base::Result<Provider> Discover(std::string_view issuer, const HttpOptions& http);

  Provider(std::string issuer, KeySet keys) : issuer_(std::move(issuer)), keys_(std::move(keys)) {}

  base::Result<IDToken> Verify(std::string_view raw_token, const VerifyConfig& config) const;

  const std::string& issuer() const { return issuer_; }

 private:
  std::string issuer_;
  KeySet keys_;
};

}  // namespace oidc
