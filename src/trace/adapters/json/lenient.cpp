#include "trace/adapters/json/lenient.h"

#include "base/utf8.h"

namespace qb::trace::adapters::json {

namespace {

// The parser's own error texts quote the bytes it last read; only the
// offset is kept.
class Builder : public base::JsonTreeBuilder {
 public:
  explicit Builder(base::Json& root) : base::JsonTreeBuilder(root, false) {}
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    failed_ = true;
    position_ = position;
    utf8_ = std::string_view(ex.what()).find("UTF-8") != std::string_view::npos;
    return false;
  }
  bool failed_ = false, utf8_ = false;
  size_t position_ = 0;
};

base::Result<base::Json> ParseOnce(std::string_view text, bool& utf8_error) {
  base::Json root;
  Builder builder(root);
  try {
    base::Json::sax_parse(text, &builder);
  } catch (const std::exception&) {
    return base::Fail("invalid JSON");
  }
  if (builder.failed_) {
    utf8_error = builder.utf8_;
    return base::Failf("invalid JSON: syntax error at byte {}", builder.position_);
  }
  return root;
}

}  // namespace

base::Result<base::Json> Parse(std::string_view text) {
  TRY(base::CheckJSONDepth(text));
  bool utf8_error = false;
  auto r = ParseOnce(text, utf8_error);
  if (r || !utf8_error || base::IsValidUtf8(text)) return r;
  std::string fixed = base::ToValidUtf8(text);
  bool again = false;
  return ParseOnce(fixed, again);
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const base::Json::object_t&>();
  const base::Json* folded = nullptr;
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
    if (FoldEqual(k, key)) folded = &v;
  }
  return folded;
}

base::Result<std::string> Text(const base::Json& obj, std::string_view key) {
  const base::Json* m = Member(obj, key);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return base::Failf("{}: want a text", key);
  return m->get<std::string>();
}

base::Result<int64_t> Int(const base::Json& obj, std::string_view key) {
  const base::Json* m = Member(obj, key);
  if (!m || m->is_null()) return int64_t{0};
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return base::Failf("{}: integer out of range", key);
  }
  return base::Failf("{}: want an integer", key);
}

base::Result<const base::Json*> Object(const base::Json& obj, std::string_view key) {
  const base::Json* m = Member(obj, key);
  if (!m || m->is_null()) return static_cast<const base::Json*>(nullptr);
  if (!m->is_object()) return base::Failf("{}: want an object", key);
  return m;
}

base::Result<const base::Json*> Array(const base::Json& obj, std::string_view key) {
  const base::Json* m = Member(obj, key);
  if (!m || m->is_null()) return static_cast<const base::Json*>(nullptr);
  if (!m->is_array()) return base::Failf("{}: want a list", key);
  return m;
}

std::string Compact(const base::Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool Blank(std::string_view text) { return TrimSpace(text).empty(); }

}  // namespace qb::trace::adapters::json
