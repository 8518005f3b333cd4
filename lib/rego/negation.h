// The calls nested in a negated expression, and the references a call is
// applied to or a reference is indexed by, are evaluated before the
// negation, each as an expression of its own: `not f(g(x), y.z)` reads as
// `$c0 = g(x); $c1 = y.z; not f($c0, $c1)`, so an undefined `g(x)` or `y.z`
// makes the body fail instead of making the negation hold. The two sides of
// `=` and `==` stay: `not input.x == "y"` holds when input.x is undefined.
// The compiler runs this over every body before it resolves names.
//
//   int next = 0;
//   rego::LiftNegatedCalls(&rule->body, &next);
#pragma once

#include "rego/ast.h"

namespace rego {

// Rewrites `b` and every body nested in it (comprehensions, `every`). The
// new variables are named "$c<n>" from `*next` on, names no policy can
// write; the new expressions are marked `generated` and carry the `with`
// modifiers of the expression they came from.
void LiftNegatedCalls(Body* b, int* next);
// The same for the bodies of comprehensions inside a term (rule heads).
void LiftNegatedCallsIn(const TermPtr& t, int* next);

}  // namespace rego
