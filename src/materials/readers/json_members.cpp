#include "materials/readers/json_members.h"

#include <fmt/core.h>

#include <cctype>

namespace qb::materials::json_members {

using jsonschema::Instance;
using jsonschema::Kind;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Instance Member(Instance obj, std::string_view key) {
  if (!obj.Valid() || obj.GetKind() != Kind::kObject) return {};
  if (Instance exact = obj.Find(key); exact.Valid()) return exact;
  for (size_t i = 0; i < obj.Size(); ++i) {
    if (EqualFold(obj.Key(i), key)) return obj.Member(i);
  }
  return {};
}

bool Absent(Instance v) { return !v.Valid() || v.GetKind() == Kind::kNull; }

base::Status Text(Instance obj, std::string_view key, std::string& out) {
  Instance v = Member(obj, key);
  if (Absent(v)) return base::Ok();
  if (v.GetKind() != Kind::kString) {
    return base::Failf("cannot unmarshal {} into field {} of type string",
                       jsonschema::KindName(v.GetKind()), key);
  }
  out = std::string(v.String());
  return base::Ok();
}

base::Status Texts(Instance obj, std::string_view key, std::vector<std::string>& out) {
  Instance v = Member(obj, key);
  if (Absent(v)) return base::Ok();
  if (v.GetKind() != Kind::kArray) {
    return base::Failf("cannot unmarshal {} into field {} of type []string",
                       jsonschema::KindName(v.GetKind()), key);
  }
  for (size_t i = 0; i < v.Size(); ++i) {
    Instance item = v.Item(i);
    if (item.GetKind() == Kind::kNull) {
      out.emplace_back();
      continue;
    }
    if (item.GetKind() != Kind::kString) {
      return base::Failf("cannot unmarshal {} into field {} of type string",
                         jsonschema::KindName(item.GetKind()), key);
    }
    out.emplace_back(item.String());
  }
  return base::Ok();
}

base::Status ObjectOrAbsent(Instance v, std::string_view what) {
  if (Absent(v) || v.GetKind() == Kind::kObject) return base::Ok();
  return base::Failf("cannot unmarshal {} into {}", jsonschema::KindName(v.GetKind()), what);
}

}  // namespace qb::materials::json_members
