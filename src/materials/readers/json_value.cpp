#include "materials/readers/json_value.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "rego/json.h"

namespace qb::materials {
namespace {

const rego::Value& V(const void* n) { return *static_cast<const rego::Value*>(n); }

jsonschema::Kind KindOf(const void* n) {
  switch (V(n).kind()) {
    case rego::Kind::kNull:
      return jsonschema::Kind::kNull;
    case rego::Kind::kBool:
      return jsonschema::Kind::kBoolean;
    case rego::Kind::kNumber:
      return jsonschema::Kind::kNumber;
    case rego::Kind::kString:
      return jsonschema::Kind::kString;
    case rego::Kind::kArray:
      return jsonschema::Kind::kArray;
    case rego::Kind::kObject:
      return jsonschema::Kind::kObject;
    case rego::Kind::kSet:
      break;
  }
  return jsonschema::Kind::kInvalid;
}

std::string_view NumberText(const void* n, std::string& scratch) {
  const rego::Number& num = V(n).AsNumber();
  scratch = num.IsSmall() ? std::to_string(num.Small()) : num.ToString();
  return scratch;
}

size_t SizeOf(const void* n) {
  const rego::Value& v = V(n);
  return v.Is(rego::Kind::kObject) ? v.Fields().size() : v.Items().size();
}

// The node's first two cache lines: an object's header and first members,
// or a string's text past its header.
void Prefetch(const void* n, size_t i) {
  const rego::Value& v = V(n);
  const rego::Value& m = v.Is(rego::Kind::kObject) ? v.Fields()[i].second : v.Items()[i];
  const char* at = static_cast<const char*>(m.Identity());
  __builtin_prefetch(at);
  __builtin_prefetch(at + 64);
}

// Members are sorted, so a name is found by bisection; names of other
// kinds (which read as "") sort apart from the strings, by kind.
const void* FindMember(const void* n, std::string_view key) {
  const std::span<const rego::Field> fields = V(n).Fields();
  if (key.empty()) {
    for (const rego::Field& f : fields)
      if (f.first.StringView().empty()) return &f.second;
    return nullptr;
  }
  // Byte by byte, as string_view's order goes: names differ early, and a
  // call to memcmp per step cost more than the comparison.
  const auto below = [](const rego::Field& f, std::string_view k) {
    if (f.first.kind() != rego::Kind::kString) return f.first.kind() < rego::Kind::kString;
    const std::string_view name = f.first.StringView();
    const size_t common = std::min(name.size(), k.size());
    for (size_t i = 0; i < common; ++i) {
      if (name[i] != k[i]) return uint8_t(name[i]) < uint8_t(k[i]);
    }
    return name.size() < k.size();
  };
  auto it = std::lower_bound(fields.begin(), fields.end(), key, below);
  if (it == fields.end() || !it->first.Is(rego::Kind::kString) || it->first.StringView() != key)
    return nullptr;
  return &it->second;
}

constexpr jsonschema::InstanceOps kValueOps = {
    KindOf,
    [](const void* n) { return V(n).AsBool(); },
    [](const void* n) { return V(n).StringView(); },
    NumberText,
    SizeOf,
    [](const void* n, size_t i) -> const void* { return &V(n).Items()[i]; },
    [](const void* n, size_t i) { return V(n).Fields()[i].first.StringView(); },
    [](const void* n, size_t i) -> const void* { return &V(n).Fields()[i].second; },
    nullptr,
    Prefetch,
    FindMember,
};

}  // namespace

std::optional<rego::Value> ReadJSONValue(std::string_view bytes) {
  bool repeated = false;
  auto v = rego::ParseJson(
      bytes, {.strict = true, .max_depth = base::kMaxJSONDepth, .repeated_keys = &repeated});
  if (!v || repeated) return std::nullopt;
  return std::move(*v);
}

jsonschema::Instance InstanceOf(const rego::Value& v) { return {&kValueOps, &v}; }

void KeepUntilExit(rego::Value document) {
  // Reachable from a static, so leak checkers count it as in use.
  static std::mutex mu;
  static auto* kept = new std::vector<rego::Value>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(document));
}

}  // namespace qb::materials
