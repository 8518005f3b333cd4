// Lenient reads of provider answers: a member that is absent, null or of
// another JSON type gives the zero value, as the providers' documented
// records treat optional members. Numbers become integers by dropping the
// fraction.
//
//   std::string name = json_fields::Str(obj, "name");
//   int64_t id = json_fields::Int(obj, "id");
#pragma once

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qb::runnerctx::json_fields {

using Json = nlohmann::json;

// The JSON value of an answer body, or nothing when it is not JSON (or
// nests deeper than any reader accepts).
inline std::optional<Json> Parse(std::string_view body) {
  if (!base::CheckJSONDepth(body)) return std::nullopt;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A header value read as a whole decimal number, sign allowed.
inline std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

inline const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::string Str(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

inline bool Bool(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  return m && m->is_boolean() && m->get<bool>();
}

inline int64_t Int(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  if (!m) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_unsigned()) return static_cast<int64_t>(m->get<uint64_t>());
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (d != d || d > 9.2e18 || d < -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

inline bool IsNumber(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  return m && m->is_number();
}

inline const Json* Obj(const Json& j, const char* key) {
  const Json* m = Member(j, key);
  return m && m->is_object() ? m : nullptr;
}

inline const Json& Arr(const Json& j, const char* key) {
  static const Json kEmpty = Json::array();
  const Json* m = Member(j, key);
  return m && m->is_array() ? *m : kEmpty;
}

inline std::vector<std::string> Strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : Arr(j, key))
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace qb::runnerctx::json_fields
