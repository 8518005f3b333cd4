#include "rego/builtins_impl.h"

namespace rego {

void RegisterEncodingBuiltins(BuiltinRegistry* r) { (void)r; }

}  // namespace rego
