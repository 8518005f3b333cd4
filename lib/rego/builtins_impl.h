// Helpers shared by the files that implement the standard built-ins.
//
//   Def(r, "count", {"any"}, "number", [](Ctx&, Args a) -> Out { ... });
#pragma once

#include <string>

#include "rego/builtins.h"

namespace rego {

using Ctx = BuiltinContext;
using Args = std::span<const Value>;
using Out = base::Result<Value>;

std::string TypeNameOf(const Value& v);

inline void Def(BuiltinRegistry* r, std::string name, std::vector<std::string> args, std::string result,
                BuiltinFn fn, std::vector<std::string> categories = {}) {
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

#define REGO_STR(i)                                                              \
  do {                                                                           \
    if (!a[i].Is(Kind::kString)) return Bad(i + 1, a[i], "string");              \
  } while (0)
#define REGO_NUM(i)                                                              \
  do {                                                                           \
    if (!a[i].Is(Kind::kNumber)) return Bad(i + 1, a[i], "number");              \
  } while (0)
#define REGO_KIND(i, k, name)                                                    \
  do {                                                                           \
    if (!a[i].Is(k)) return Bad(i + 1, a[i], name);                              \
  } while (0)

void RegisterCoreBuiltins(BuiltinRegistry* r);
void RegisterCollectionBuiltins(BuiltinRegistry* r);
void RegisterStringBuiltins(BuiltinRegistry* r);
void RegisterEncodingBuiltins(BuiltinRegistry* r);
void RegisterMiscBuiltins(BuiltinRegistry* r);

}  // namespace rego
