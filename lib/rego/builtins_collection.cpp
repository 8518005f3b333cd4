#include "rego/builtins_impl.h"

namespace rego {

void RegisterCollectionBuiltins(BuiltinRegistry* r) { (void)r; }

}  // namespace rego
