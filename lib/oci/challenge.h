// The challenges of a `WWW-Authenticate` header (RFC 7235): several schemes
// in one header, parameters with quoted values that may hold commas.
//
//   auto cs = oci::ParseChallenges(R"(Bearer realm="https://a/token",service="r")");
//   cs[0].scheme;              // "bearer" (lower-cased)
//   cs[0].params.at("realm");  // "https://a/token"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace oci {

struct Challenge {
  std::string scheme;                         // lower-case
  std::map<std::string, std::string> params;  // lower-case names
};

// Never fails: what cannot be read is skipped.
std::vector<Challenge> ParseChallenges(std::string_view header);

}  // namespace oci
