// A strict protobuf JSON reader and a writer for large messages. Internal
// to the library.
//
// The protobuf runtime's JSON parser copies string members several times
// over; a bundle carries its payload as one base64 string, so a 1 MB
// statement cost tens of milliseconds. This reader scans strings in place
// and decodes bytes members straight into the message. It follows the
// protobuf JSON mapping: JSON or proto field names, null as the default,
// numbers or strings for integers, enum names or numbers, base64 (standard
// or URL-safe, padding optional) for bytes; an unknown member is an error.
// Well-known types (google.protobuf.*) are handed to the runtime's parser.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

#include "base/error.h"

namespace sigstore::internal {

base::Status ParseJsonStrict(std::string_view json, google::protobuf::Message& message);

// Compact protobuf JSON: camel-case names, fields by number, default
// values left out, 64-bit integers as strings, enums by name, bytes as
// padded standard base64. Well-known types are written by the runtime.
base::Result<std::string> WriteJson(const google::protobuf::Message& message);

}  // namespace sigstore::internal
