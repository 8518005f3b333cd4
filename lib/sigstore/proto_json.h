// Protobuf JSON encoding with errors as values. Internal to the library.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace sigstore::internal {

// Compact, camel-case names, default values left out.
base::Result<std::string> ToJson(const google::protobuf::Message& message);

// strict: unknown members are an error.
base::Status FromJson(std::string_view json, google::protobuf::Message& message, bool strict);

}  // namespace sigstore::internal
