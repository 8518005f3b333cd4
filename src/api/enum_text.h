// Text forms of enum values that never come out empty: a number the enum
// does not declare prints as its decimal digits.
//
//   EnumText(workflowcontract::v1::CraftingSchema_Material_MaterialType_descriptor(), 9)  //
//   "SARIF" EnumText(material.material_type())                                                   //
//   typed form
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace qb::api {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);

template <class E>
requires std::is_enum_v<E> std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace qb::api
