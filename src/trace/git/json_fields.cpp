#include "trace/git/json_fields.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qb::trace::git {

std::string DumpJSON(const base::Json& value, int indent) {
  return base::EscapeHTMLInJSON(
      value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace {

// The bytes DumpJSON writes as they are: printable ASCII but the quote, the
// backslash and the three characters escaped for HTML.
constexpr std::array<bool, 256> kPlainJSON = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; ++c) t[size_t(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool PlainJSON(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: the checkpoint and cache writers call this for
  // every path and hash of a work tree.
  const __m128i low = _mm_set1_epi8(0x1f), high = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Signed: bytes from 0x80 up are below 0x1f too.
    __m128i in_range = _mm_and_si128(_mm_cmpgt_epi8(v, low), _mm_cmplt_epi8(v, high));
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                  _mm_cmpeq_epi8(v, amp)));
    if (_mm_movemask_epi8(_mm_andnot_si128(special, in_range)) != 0xffff) return false;
  }
#endif
  for (; i < text.size(); ++i)
    if (!kPlainJSON[static_cast<unsigned char>(text[i])]) return false;
  return true;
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
