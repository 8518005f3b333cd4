// Helpers shared by the files that implement the standard built-ins.
//
//   Def(r, "count", {"any"}, "number", [](Ctx&, Args a) -> Out { ... });
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "rego/builtins.h"

namespace rego {

using Ctx = BuiltinContext;
using Args = std::span<const Value>;
using Out = base::Result<Value>;

std::string TypeNameOf(const Value& v);

// UTF-8 text as code points (invalid bytes become U+FFFD) and back.
std::vector<uint32_t> Runes(const std::string& s);
size_t RuneCount(std::string_view s);  // Runes(s).size(), without them
std::string FromRunes(const std::vector<uint32_t>& r, size_t from, size_t to);

// Base64 with the URL alphabet, without padding (decoding accepts both).
std::string Base64UrlEncode(const std::string& in);
std::optional<std::string> Base64UrlDecode(const std::string& in);
// Standard Base64 with padding.
std::string Base64StdEncode(const std::string& in);
std::optional<std::string> Base64StdDecode(const std::string& in);

// Compiled patterns shared by all evaluations. Lookups take a shared lock of
// one of several shards; compiling happens outside any lock, so evaluations
// never wait on each other's compilations.
template <class T>
class PatternCache {
 public:
  template <class Make>
  std::shared_ptr<const T> Get(const std::string& key, Make&& make) {
    Shard& s = shards_[std::hash<std::string>{}(key) % shards_.size()];
    {
      std::shared_lock lock(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end()) return it->second;
    }
    std::shared_ptr<const T> made = make();
    std::unique_lock lock(s.mu);
    if (s.map.size() >= kPerShard) s.map.clear();
    return s.map.emplace(key, std::move(made)).first->second;
  }

 private:
  static constexpr size_t kPerShard = 128;
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const T>> map;
  };
  std::array<Shard, 16> shards_;
};

inline void Def(BuiltinRegistry* r, std::string name, std::vector<std::string> args,
                std::string result, BuiltinFn fn, std::vector<std::string> categories = {}) {
  BuiltinDecl d;
  d.name = std::move(name);
  d.args = std::move(args);
  d.result = std::move(result);
  d.categories = std::move(categories);
  r->Register(std::move(d), std::move(fn));
}

inline std::unexpected<base::Error> Bad(int pos, const Value& got, std::string_view want) {
  return std::unexpected(OperandTypeError(pos, got, want));
}
// A plain built-in failure: undefined, or eval_builtin_error in strict mode.
template <class... A>
std::unexpected<base::Error> Err(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(base::Error::New(fmt::format(f, std::forward<A>(a)...)));
}

#define REGO_STR(i)                                                 \
  do {                                                              \
    if (!a[i].Is(Kind::kString)) return Bad(i + 1, a[i], "string"); \
  } while (0)
#define REGO_NUM(i)                                                 \
  do {                                                              \
    if (!a[i].Is(Kind::kNumber)) return Bad(i + 1, a[i], "number"); \
  } while (0)
#define REGO_KIND(i, k, name)                       \
  do {                                              \
    if (!a[i].Is(k)) return Bad(i + 1, a[i], name); \
  } while (0)

void RegisterCoreBuiltins(BuiltinRegistry* r);
void RegisterCollectionBuiltins(BuiltinRegistry* r);
void RegisterStringBuiltins(BuiltinRegistry* r);
void RegisterEncodingBuiltins(BuiltinRegistry* r);
void RegisterMiscBuiltins(BuiltinRegistry* r);
void RegisterGlobBuiltins(BuiltinRegistry* r);
void RegisterAwsBuiltins(BuiltinRegistry* r);
void RegisterTemplateBuiltins(BuiltinRegistry* r);
void RegisterGraphBuiltins(BuiltinRegistry* r);
void RegisterJwtBuiltins(BuiltinRegistry* r);
void RegisterX509Builtins(BuiltinRegistry* r);
void RegisterTimeBuiltins(BuiltinRegistry* r);
void RegisterSchemaBuiltins(BuiltinRegistry* r);
// Last: marks built-ins of other groups too.
void RegisterV0Builtins(BuiltinRegistry* r);

}  // namespace rego
