#include "trace/adapters/pi/tree_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::pi {

namespace {

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const base::JsonTree* Get(const base::JsonObject& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &it->second;
  const base::JsonTree* found = nullptr;
  for (const auto& [k, v] : obj) {
    if (json::FoldEqual(k, key)) found = &v;
  }
  return found;
}

const base::JsonTree* Get(const base::JsonTree* obj, std::string_view key) {
  if (!obj || !obj->Object()) return nullptr;
  return Get(*obj->Object(), key);
}

std::string TextOf(const base::JsonTree* v) {
  if (!v || !v->String()) return {};
  return *v->String();
}

bool IsNull(const base::JsonTree* v) {
  return !v || std::holds_alternative<std::nullptr_t>(v->value);
}

std::optional<int64_t> WholeNumberText(std::string_view text) {
  // JSON number grammar: -? int (. frac)? ([eE] [+-]? exp)?
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  std::string_view whole = text.substr(0, end), frac;
  text.remove_prefix(end);
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    frac = text.substr(0, end);
    if (frac.empty()) return std::nullopt;
    text.remove_prefix(end);
  }
  int64_t exp = 0;
  if (text.starts_with('e') || text.starts_with('E')) {
    text.remove_prefix(1);
    bool exp_negative = text.starts_with('-');
    if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
    if (!Digits(text)) return std::nullopt;
    // Past this the value is zero or far beyond 2^63 either way.
    std::string_view e = text;
    while (e.size() > 1 && e.front() == '0') e.remove_prefix(1);
    exp = e.size() > 6 ? 1000000 : std::atoll(std::string(e).c_str());
    if (exp_negative) exp = -exp;
    text = {};
  }
  if (!text.empty() || !Digits(whole)) return std::nullopt;
  // The value is digits × 10^scale.
  std::string digits = std::string(whole) + std::string(frac);
  int64_t scale = exp - static_cast<int64_t>(frac.size());
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return 0;  // zero, negative zero included
  if (negative) return std::nullopt;
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  if (scale < 0) return std::nullopt;  // not whole
  if (static_cast<int64_t>(digits.size()) + scale > 19) return std::nullopt;
  digits.append(static_cast<size_t>(scale), '0');
  if (digits.size() == 19 && digits > "9223372036854775807") return std::nullopt;
  return std::strtoll(digits.c_str(), nullptr, 10);
}

std::optional<int64_t> WholeNumber(const base::JsonTree* v) {
  if (!v) return std::nullopt;
  const auto* n = std::get_if<base::JsonNumber>(&v->value);
  if (!n) return std::nullopt;
  return WholeNumberText(n->text);
}

std::optional<double> FiniteNumber(const base::JsonTree* v) {
  if (!v) return std::nullopt;
  const auto* n = std::get_if<base::JsonNumber>(&v->value);
  if (!n) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(n->text.c_str(), &end);
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

namespace {

// What is kept of a value: all of it, nothing, or (for the containers the
// evidence reads into) the members named below.
enum class Keep { kSkip, kWhole, kEntry, kMessage, kContent, kItem };

Keep MemberKeep(Keep object, std::string_view key) {
  auto is = [&](std::string_view name) { return json::FoldEqual(key, name); };
  switch (object) {
    case Keep::kWhole:
      return Keep::kWhole;
    case Keep::kEntry:
      return is("message") ? Keep::kMessage : Keep::kSkip;
    case Keep::kMessage:
      if (is("role") || is("model") || is("provider") || is("usage")) return Keep::kWhole;
      return is("content") ? Keep::kContent : Keep::kSkip;
    case Keep::kItem:
      return is("type") || is("name") ? Keep::kWhole : Keep::kSkip;
    default:
      return Keep::kSkip;
  }
}

Keep ElementKeep(Keep list) {
  if (list == Keep::kWhole) return Keep::kWhole;
  return list == Keep::kContent ? Keep::kItem : Keep::kSkip;
}

class MessageTreeBuilder {
 public:
  bool null() { return Scalar(base::JsonTree()); }
  bool boolean(bool v) {
    base::JsonTree t;
    t.value = v;
    return Scalar(std::move(t));
  }
  bool number_integer(nlohmann::json::number_integer_t v) { return Number(std::to_string(v)); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return Number(std::to_string(v)); }
  bool number_float(nlohmann::json::number_float_t, const std::string& s) { return Number(s); }
  bool string(std::string& v) { return Scalar(base::JsonTree(std::move(v))); }
  bool binary(nlohmann::json::binary_t&) { return failed_ = true, false; }
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool key(std::string& k) {
    if (skip_) return true;
    Frame& f = stack_.back();
    f.key = std::move(k);
    f.next = MemberKeep(f.keep, f.key);
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  std::optional<base::JsonTree> Take() {
    if (failed_ || !root_) return std::nullopt;
    return std::move(root_);
  }

 private:
  struct Frame {
    base::JsonTree tree;
    std::string key;
    Keep keep, next;
  };

  Keep Next() const {
    if (stack_.empty()) return Keep::kEntry;
    const Frame& f = stack_.back();
    return f.tree.IsArray() ? ElementKeep(f.keep) : f.next;
  }
  bool Number(std::string text) {
    base::JsonTree t;
    t.value = base::JsonNumber{std::move(text)};
    return Scalar(std::move(t));
  }
  bool Scalar(base::JsonTree v) {
    if (skip_) return true;
    Keep k = Next();
    if (k == Keep::kSkip) return true;
    return Put(k == Keep::kWhole ? std::move(v) : base::JsonTree());
  }
  bool Open(bool object) {
    if (skip_) {
      ++skip_;
      return true;
    }
    Keep k = Next();
    bool read =
        k == Keep::kWhole || (object ? k == Keep::kEntry || k == Keep::kMessage || k == Keep::kItem
                                     : k == Keep::kContent);
    if (!read) {
      if (k != Keep::kSkip) Put(base::JsonTree());
      skip_ = 1;
      return true;
    }
    stack_.push_back(
        {object ? base::JsonTree(base::JsonObject{}) : base::JsonTree(base::JsonArray{}),
         {},
         k,
         Keep::kSkip});
    return true;
  }
  bool Close() {
    if (skip_) {
      --skip_;
      return true;
    }
    base::JsonTree done = std::move(stack_.back().tree);
    stack_.pop_back();
    return Put(std::move(done));
  }
  bool Put(base::JsonTree v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (base::JsonArray* a = f.tree.Array()) {
      a->push_back(std::move(v));
    } else {
      (*f.tree.Object())[std::move(f.key)] = std::move(v);
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::optional<base::JsonTree> root_;
  int skip_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<base::JsonTree> ParseMessageTree(std::string_view line) {
  MessageTreeBuilder b;
  try {
    nlohmann::json::sax_parse(line.begin(), line.end(), &b, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return b.Take();
}

}  // namespace qb::trace::adapters::pi
