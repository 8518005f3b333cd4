/*
 * Wraps protobuf's JSON conversion so that a failed status, or an exception thrown while parsing,
 * comes back as an error value.
 */
#include "sigstore/proto_json.h"

#include <google/protobuf/util/json_util.h>

namespace sigstore::internal {

base::Result<std::string> ToJson(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  auto st = google::protobuf::util::MessageToJsonString(message, &out, opts);
  if (!st.ok()) return base::Failf("encoding JSON: {}", std::string(st.message()));
  return out;
}

base::Status FromJson(std::string_view json, google::protobuf::Message& message, bool strict) {
  google::protobuf::util::JsonParseOptions opts;
  // The flag is the inverse of strict: with strict false, unknown members are dropped without an
  // error, so they are lost if the message is encoded again.
  opts.ignore_unknown_fields = !strict;
  try {
    auto st = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(json.data(), json.size()), &message, opts);
    if (!st.ok()) return base::Fail(std::string(st.message()));
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return base::Ok();
}

}  // namespace sigstore::internal
