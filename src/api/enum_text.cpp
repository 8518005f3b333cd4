/*
 * Looks a number up in an enum's descriptor and falls back to its digits when the descriptor is
 * null or lacks it.
 */
#include "api/enum_text.h"

#include <google/protobuf/descriptor.h>

namespace qb::api {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* v = type->FindValueByNumber(number)) return std::string(v->name());
  }
  return std::to_string(number);
}

}  // namespace qb::api
