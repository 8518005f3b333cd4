// Rego syntax trees and annotations as values, in the reference's AST JSON
// form: terms as {"type", "value"}, expressions with their index, rules
// with head and body, comments with their text in Base64. Policies read it
// through rego.parse_module.
//
//   TRY(rego::Module m, rego::ParseModule("p.rego", text));
//   rego::Value ast = rego::ModuleValue(m);   // ast["package"]["path"] ...
#pragma once

#include <string>

#include "rego/ast.h"
#include "rego/value.h"

namespace rego {

Value ModuleValue(const Module& m);
Value TermValue(const Term& t);

// The scope an annotation block names, or `fallback`, the one its place
// gives it ("rule", "package").
std::string AnnotationScope(const Annotations& a, const char* fallback);

// An annotation block as policies see it: the scope, then the known fields
// that carry something, authors and related resources in their long form.
Value AnnotationValue(const Annotations& a, const char* fallback);

}  // namespace rego
