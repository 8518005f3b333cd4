#include "trace/adapters/pi/tree_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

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

}  // namespace qb::trace::adapters::pi
