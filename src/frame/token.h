// Token inspection: what kind of credential a raw token is and whose it is,
// read from its JSON Web Token claims without checking the signature. The
// control plane verifies every token on every call; nothing here is a
// security decision.
//
//   auto parsed = TRY(ParseToken(raw));            // none: not a token we know
//   if (parsed && parsed->token_type == AuthType::Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN)
//   ... std::string other = MismatchedOrganization(raw, "acme");   // "" unless bound elsewhere
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"

namespace qb::frame {

using AuthType = ::attestation::v1::Attestation_Auth_AuthType;

// Audiences that tell the token kinds apart (compared exactly).
inline constexpr std::string_view kUserAudience = "user-auth.quillbeam";
inline constexpr std::string_view kAPITokenAudience = "api-token-auth.quillbeam";
inline constexpr std::string_view kFederatedAudience = "quillbeam";

// Only ever returned with a non-zero token_type and a non-empty id.
struct ParsedToken {
  // The user's identifier, the API token's identifier or the federated
  // token's issuer.
  std::string id;
  std::string org_id;    // API tokens only
  std::string org_name;  // API tokens only
  AuthType token_type = ::attestation::v1::Attestation_Auth_AuthType_AUTH_TYPE_UNSPECIFIED;
  std::string name;     // API tokens only: the token's name
  std::string subject;  // federated tokens only
};

// Decodes the token's claims without verifying it (time claims are ignored
// too). Empty token, unknown audience, wrong claim types or a missing
// identity give none; only a token that does not decode is an error.
base::Result<std::optional<ParsedToken>> ParseToken(std::string_view raw);

// The organisation an API token is bound to when it is not `org_name`
// (compared ignoring letter case); empty in every other case.
std::string MismatchedOrganization(std::string_view raw, std::string_view org_name);

// Unpadded base64url (RFC 4648 section 5), shared with the login code.
std::string Base64URLEncode(std::string_view bytes);
base::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace qb::frame
