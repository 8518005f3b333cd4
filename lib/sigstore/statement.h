// in-toto Statement v1 (the generated message in_toto_attestation::v1::
// Statement): the in-toto validity rules and the protobuf JSON encoding.
//
//   in_toto_attestation::v1::Statement st;
//   st.set_type(std::string(sigstore::kStatementTypeV1));
//   TRY(sigstore::ValidateStatement(st));
//   TRY(auto json, sigstore::StatementToJson(st));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "in_toto_attestation/v1/statement.pb.h"

namespace sigstore {

inline constexpr std::string_view kStatementTypeV1 = "https://in-toto.io/Statement/v1";
inline constexpr std::string_view kStatementTypeV01 = "https://in-toto.io/Statement/v0.1";

// Type URI v1 or v0.1, at least one subject, each with a name, URI or
// digest and at least one digest, digests of fixed-size algorithms in hex of
// that size, a predicate type and a predicate.
base::Status ValidateStatement(const in_toto_attestation::v1::Statement& statement);
base::Status ValidateResourceDescriptor(const in_toto_attestation::v1::ResourceDescriptor& rd);

// Compact protobuf JSON with camel-case names ("_type" for the type).
base::Result<std::string> StatementToJson(const in_toto_attestation::v1::Statement& statement);
// Unknown members are an error.
base::Result<in_toto_attestation::v1::Statement> StatementFromJson(std::string_view json);

}  // namespace sigstore
