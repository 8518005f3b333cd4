// The variables of a term by the role they play in its expression, for the
// compiler's safety check and its rule heads (internal to the library).
#pragma once

#include <set>
#include <vector>

#include "rego/ast.h"

namespace rego::detail {

// Variables of a term by role: `in` must be bound before, `pat` are bound
// by unification, `iter` are bound by iterating a reference.
struct VarSets {
  std::set<int> in, pat, iter;
  std::vector<const Term*> comprs;  // comprehensions to check later
};

// Adds the variables of `t` to `v`; `pattern` when `t` is the side of a
// unification that binds.
void Vars(const Term& t, VarSets* v, bool pattern);

}  // namespace rego::detail
