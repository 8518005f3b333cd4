#include "trace/git/json_fields.h"

#include <cstring>

#include "base/byte_scan.h"

namespace qb::trace::git {

std::string DumpJSON(const base::Json& value, int indent) {
  return base::EscapeHTMLInJSON(
      value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace {

// Whether DumpJSON writes the text as it is: printable ASCII but the
// quote, the backslash and the three characters escaped for HTML. The
// checkpoint and cache writers ask this for every path and hash of a work
// tree.
bool PlainJSON(std::string_view text) {
  return base::FindNotPlain<'"', '\\', '<', '>', '&'>(text) == text.size();
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  if (!PlainJSON(text)) {
    out += DumpJSON(base::Json(std::string(text)), -1);
    return;
  }
  size_t at = out.size();
  out.resize(at + text.size() + 2);
  char* p = out.data() + at;
  *p++ = '"';
  // An empty view may have no storage at all: memcpy must not see it.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '"';
}

base::Result<nlohmann::json> ParseJSONValue(std::string_view text) {
  TRY(base::CheckJSONDepth(text));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  return j;
}

namespace {

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("member {} is not {}", key, want);
}

}  // namespace

base::Status ReadMember(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(TypeError(key, "a string"));
  out = v->get_ref<const std::string&>();
  return base::Ok();
}

base::Status ReadMember(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (v->is_number_integer() &&
      (!v->is_number_unsigned() || v->get<uint64_t>() <= uint64_t(INT64_MAX))) {
    out = v->get<int64_t>();
    return base::Ok();
  }
  return base::Fail(TypeError(key, "a 64-bit integer"));
}

base::Status ReadMember(const nlohmann::json& obj, std::string_view key, uint64_t& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return base::Ok();
  }
  return base::Fail(TypeError(key, "an unsigned integer"));
}

base::Status ReadMember(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(TypeError(key, "a boolean"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status ReadMember(const nlohmann::json& obj, std::string_view key,
                        std::vector<std::string>& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (auto s = ReadValue(*v, out); !s) return base::Fail(base::Wrap(key, s.error()));
  return base::Ok();
}

base::Status RequireObject(const nlohmann::json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return base::Ok();
  return base::Failf("{} is not a JSON object", what);
}

base::Status ReadValue(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail("value is not a string");
  out = v.get_ref<const std::string&>();
  return base::Ok();
}

base::Status ReadValue(const nlohmann::json& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return base::Fail("value is not a list of strings");
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return base::Fail("value is not a list of strings");
    out.push_back(e.get_ref<const std::string&>());
  }
  return base::Ok();
}

}  // namespace qb::trace::git
