#include "rego/builtins_impl.h"

namespace rego {

void RegisterMiscBuiltins(BuiltinRegistry* r) { (void)r; }

}  // namespace rego
