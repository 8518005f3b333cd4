#include "trace/adapters/json/lenient.h"

#include "base/gotext.h"

#include <algorithm>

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

// Builds only the members of a top-level object whose names fold to one of
// `keys`; the values of the others are read past without a node made.
class MemberBuilder : public Builder {
 public:
  MemberBuilder(base::Json& root, std::span<const std::string_view> keys)
      : Builder(root), keys_(keys) {}

  bool null() { return skipping_ ? Scalar() : Builder::null(); }
  bool boolean(bool v) { return skipping_ ? Scalar() : Builder::boolean(v); }
  bool number_integer(base::Json::number_integer_t v) {
    return skipping_ ? Scalar() : Builder::number_integer(v);
  }
  bool number_unsigned(base::Json::number_unsigned_t v) {
    return skipping_ ? Scalar() : Builder::number_unsigned(v);
  }
  bool number_float(base::Json::number_float_t v, const std::string& t) {
    return skipping_ ? Scalar() : Builder::number_float(v, t);
  }
  bool string(std::string& v) { return skipping_ ? Scalar() : Builder::string(v); }
  bool start_object(std::size_t n) {
    ++depth_;
    return skipping_ || Builder::start_object(n);
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return skipping_ || Builder::start_array(n);
  }
  bool end_object() { return --depth_, skipping_ ? Scalar() : Builder::end_object(); }
  bool end_array() { return --depth_, skipping_ ? Scalar() : Builder::end_array(); }
  bool key(std::string& k) {
    if (skipping_) return true;
    if (depth_ == 1 && std::none_of(keys_.begin(), keys_.end(),
                                    [&](std::string_view w) { return FoldEqual(k, w); })) {
      skipping_ = true;
      return true;
    }
    return Builder::key(k);
  }

 private:
  // A skipped value ends with the event that brings the depth back to the
  // top object's members.
  bool Scalar() {
    if (depth_ == 1) skipping_ = false;
    return true;
  }

  std::span<const std::string_view> keys_;
  int depth_ = 0;
  bool skipping_ = false;
};

template <class B, class... A>
base::Result<base::Json> ParseOnce(std::string_view text, bool& utf8_error, A&&... args) {
  base::Json root;
  B builder(root, std::forward<A>(args)...);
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

template <class B, class... A>
base::Result<base::Json> ParseWith(std::string_view text, A&&... args) {
  TRY(base::CheckJSONDepth(text));
  bool utf8_error = false;
  auto r = ParseOnce<B>(text, utf8_error, args...);
  if (r || !utf8_error || base::IsValidUtf8(text)) return r;
  std::string fixed = base::ToValidUtf8(text);
  bool again = false;
  return ParseOnce<B>(fixed, again, args...);
}

}  // namespace

base::Result<base::Json> Parse(std::string_view text) { return ParseWith<Builder>(text); }

base::Result<base::Json> ParseMembers(std::string_view text,
                                      std::span<const std::string_view> keys) {
  return ParseWith<MemberBuilder>(text, keys);
}

bool FoldEqual(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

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
