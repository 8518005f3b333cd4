#include "rego/builtins_impl.h"

namespace rego {

void RegisterStringBuiltins(BuiltinRegistry* r) { (void)r; }

}  // namespace rego
