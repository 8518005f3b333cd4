#include "materials/ai/typed.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdint>

#include "materials/readers/json_members.h"

namespace qb::materials::ai {

using jsonschema::Instance;
using jsonschema::Kind;

const Shape kStringShape{Type::kString};
const Shape kIntegerShape{Type::kInteger};
const Shape kNumberShape{Type::kNumber};
const Shape kBoolShape{Type::kBool};
const Shape kAnyShape{Type::kAny};
const Shape kStringsShape{Type::kArray, &kStringShape};

namespace {

std::string_view TypeName(const Shape& s) {
  switch (s.type) {
    case Type::kString:
      return "string";
    case Type::kInteger:
      return "integer";
    case Type::kNumber:
      return "number";
    case Type::kBool:
      return "boolean";
    case Type::kObject:
      return "object";
    case Type::kArray:
      return "array";
    case Type::kMap:
      return "map";
    case Type::kAny:
      return "any";
  }
  return "any";
}

base::Status Mismatch(Instance v, const Shape& s, std::string_view path) {
  return base::Failf("cannot unmarshal {} into field {} of type {}",
                     jsonschema::KindName(v.GetKind()), path, TypeName(s));
}

}  // namespace

std::string EncodeEnvelope(std::string_view id, std::string_view schema, base::Json data) {
  base::Json j = base::Json::object();
  j["quillbeam.material.evidence.id"] = id;
  j["schema"] = schema;
  j["data"] = std::move(data);
  return j.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

bool IsInteger64(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size();
}

base::Status CheckShape(Instance v, const Shape& s, std::string_view path) {
  if (!v.Valid() || v.GetKind() == Kind::kNull || s.type == Type::kAny) return base::Ok();
  const Kind k = v.GetKind();
  switch (s.type) {
    case Type::kString:
      if (k != Kind::kString) return Mismatch(v, s, path);
      return base::Ok();
    case Type::kBool:
      if (k != Kind::kBoolean) return Mismatch(v, s, path);
      return base::Ok();
    case Type::kNumber:
      if (k != Kind::kNumber) return Mismatch(v, s, path);
      return base::Ok();
    case Type::kInteger: {
      if (k != Kind::kNumber) return Mismatch(v, s, path);
      std::string scratch;
      std::string_view text = v.NumberText(scratch);
      if (!IsInteger64(text)) {
        return base::Failf("cannot unmarshal number {} into field {} of type integer", text, path);
      }
      return base::Ok();
    }
    case Type::kArray:
      if (k != Kind::kArray) return Mismatch(v, s, path);
      for (size_t i = 0; i < v.Size(); ++i) {
        TRY(CheckShape(v.Item(i), *s.element, path));
      }
      return base::Ok();
    case Type::kMap:
      if (k != Kind::kObject) return Mismatch(v, s, path);
      for (size_t i = 0; i < v.Size(); ++i) {
        TRY(CheckShape(v.Member(i), *s.element, fmt::format("{}.{}", path, v.Key(i))));
      }
      return base::Ok();
    case Type::kObject:
      if (k != Kind::kObject) return Mismatch(v, s, path);
      for (const Field& f : s.fields) {
        TRY(CheckShape(json_members::Member(v, f.name), *f.shape,
                       path.empty() ? std::string(f.name) : fmt::format("{}.{}", path, f.name)));
      }
      return base::Ok();
    case Type::kAny:
      return base::Ok();
  }
  return base::Ok();
}

}  // namespace qb::materials::ai
