#include "materials/readers/report_json.h"
#include "base/json.h"

#include <new>

#include "base/gotext.h"

namespace qb::materials {

namespace {

base::Error WrongType(const Json& got, std::string_view what, std::string_view want) {
  return base::Errorf("cannot decode {} into {}: want {}", JSONTypeName(got), base::Quote(what),
                      want);
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view JSONTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

base::Result<Json> ParseReport(std::string_view bytes) {
  // The trees are walked recursively later (writers, look-ups of raw
  // members), so depth is bounded before anything is built.
  TRY(base::CheckJSONDepth(bytes));
  // Reports come from tools, not people: no comments, no trailing commas.
  // The builder fills each object once, in linear time, where the ordered
  // map's own insertion would look every key up among all before it.
  Json doc;
  try {
    base::JsonTreeBuilder builder(doc);
    Json::sax_parse(bytes, &builder);
  } catch (const Json::exception& e) {
    return base::Fail(base::JsonExceptionText(e));
  } catch (const std::bad_alloc&) {
    return base::Fail("JSON document too large to read");
  }
  return doc;
}

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key == name) {
      exact = &it.value();
    } else if (EqualFoldASCII(key, name)) {
      folded = &it.value();
    }
  }
  return exact ? exact : folded;
}

base::Result<std::optional<std::string>> AsText(const Json& value, std::string_view what) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return base::Fail(WrongType(value, what, "string"));
  return value.get<std::string>();
}

base::Status WantObject(const Json& value, std::string_view what) {
  if (!value.is_object()) return base::Fail(WrongType(value, what, "object"));
  return base::Ok();
}

base::Status WantArray(const Json& value, std::string_view what) {
  if (!value.is_array()) return base::Fail(WrongType(value, what, "array"));
  return base::Ok();
}

base::Result<std::optional<std::string>> TextMember(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  if (!v) return std::nullopt;
  return AsText(*v, name);
}

base::Result<std::optional<int64_t>> IntegerMember(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  if (!v || v->is_null()) return std::nullopt;
  // is_number_integer() holds for unsigned values too: look at those first,
  // or one past INT64_MAX would wrap round to a negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return base::Fail(WrongType(*v, name, "a 64-bit integer"));
    return int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return base::Fail(WrongType(*v, name, "integer"));
}

base::Result<std::optional<double>> NumberMember(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) return base::Fail(WrongType(*v, name, "number"));
  return v->get<double>();
}

base::Result<std::optional<bool>> BoolMember(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return base::Fail(WrongType(*v, name, "bool"));
  return v->get<bool>();
}

base::Result<const Json*> ObjectMember(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  if (!v || v->is_null()) return nullptr;
  TRY(WantObject(*v, name));
  return v;
}

base::Result<const Json*> ArrayMember(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  if (!v || v->is_null()) return nullptr;
  TRY(WantArray(*v, name));
  return v;
}

std::optional<std::string> RawMember(const Json& object, std::string_view name) {
  const Json* v = FindMember(object, name);
  if (!v) return std::nullopt;
  return v->dump();
}

}  // namespace qb::materials
