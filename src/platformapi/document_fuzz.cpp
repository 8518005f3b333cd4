// Fuzz target over the resource documents users write for apply: the input
// is decoded as each document kind, in the wire form and in JSON, then put
// through the field rules and, for a framework, the framework checks. The
// first byte picks the kind and the form; the rest is the document.
#include <google/protobuf/util/json_util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "api/validate.h"
#include "backend/v1/shared_messages.pb.h"
#include "platformapi/shared_messages.h"

namespace {

namespace pb = ::backend::v1;

template <class M>
void Check(bool json, const std::string& body) {
  M m;
  bool ok =
      json ? google::protobuf::util::JsonStringToMessage(body, &m).ok() : m.ParseFromString(body);
  if (!ok) return;
  (void)qb::api::Validate(m);
  if constexpr (std::is_same_v<M, pb::PlatformFramework>) {
    (void)qb::platformapi::ValidateFramework(&m);
    (void)qb::platformapi::GetFlattenedSections(&m);
    (void)qb::platformapi::GetQuillbeamID(&m);
  }
  if constexpr (std::is_same_v<M, pb::PlatformRequirement>) {
    (void)qb::platformapi::GetScope(&m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool json = (data[0] & 1) != 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch ((data[0] >> 1) % 3) {
    case 0:
      Check<pb::PlatformFramework>(json, body);
      break;
    case 1:
      Check<pb::PlatformRequirement>(json, body);
      break;
    default:
      Check<pb::PlatformWorkflowTemplate>(json, body);
      break;
  }
  return 0;
}
