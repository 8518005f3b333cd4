// The syntax tree of Rego modules and queries.
//
// The parser builds it; the compiler then resolves names in place (variable
// slots, data/input roots, built-ins and functions) so the evaluator never
// looks a name up by text.
//
//   base::Result<rego::Module> m = rego::ParseModule("p.rego", "package p\nx := 1\n");
//   m->rules[0]->head.name;   // "x"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rego/errors.h"
#include "rego/value.h"

namespace rego {

struct Term;
struct Expr;
struct Rule;
struct Builtin;
struct RuleSet;
using TermPtr = std::shared_ptr<Term>;
using Body = std::vector<Expr>;

enum class TermKind : uint8_t {
  kScalar,  // null, boolean, number, string
  kVar,
  kRef,  // items[0] is the head, items[1..] the path
  kArray,
  kSet,
  kObject,       // items alternate key, value
  kArrayCompr,   // value | body
  kSetCompr,     // value | body
  kObjectCompr,  // key: value | body
  kCall,         // op (a ref) applied to items
  kTemplate,     // template string: items are string parts and expressions
};

// What a variable refers to once compiled.
enum class VarKind : uint8_t { kUnresolved, kLocal, kData, kInput };

struct Term {
  TermKind kind = TermKind::kScalar;
  Location loc;
  Value value;       // scalar; also the ground value of a constant composite
  std::string name;  // variable name
  VarKind var_kind = VarKind::kUnresolved;
  int slot = -1;
  std::vector<TermPtr> items;
  TermPtr op;                  // call: the operator ref
  TermPtr key, val;            // comprehension heads
  std::shared_ptr<Body> body;  // comprehension body
  // Set by the compiler for calls.
  const Builtin* builtin = nullptr;
  std::string func_path;      // "data.pkg.f" for a user function
  bool ground = false;        // value holds the whole term (no variables)
  std::vector<int> captures;  // comprehensions: slots of enclosing bodies they read
  bool wildcard = false;
  // A call written as an operator (x < y): always the built-in, whatever
  // the package itself defines under the operator's name.
  bool infix = false;

  bool IsVar() const { return kind == TermKind::kVar; }
  bool IsString() const { return kind == TermKind::kScalar && value.Is(Kind::kString); }
};

struct WithModifier {
  TermPtr target;
  TermPtr value;
  Location loc;
};

enum class ExprKind : uint8_t {
  kTerm,    // one term, usually a call; true unless false or undefined
  kSome,    // some x, y (declaration only)
  kSomeIn,  // some k, v in domain
  kEvery,   // every k, v in domain { body }
};

struct Expr {
  ExprKind kind = ExprKind::kTerm;
  Location loc;
  bool negated = false;
  TermPtr term;
  std::vector<TermPtr> vars;   // kSome
  TermPtr key, val, domain;    // kSomeIn, kEvery (key may be null)
  std::shared_ptr<Body> body;  // kEvery
  std::vector<WithModifier> withs;
  std::vector<int> captures;  // kEvery: slots of the enclosing body read by its body
  // Added by the compiler (a call lifted out of a negation): a query does
  // not report its value.
  bool generated = false;
};

enum class RuleKind : uint8_t { kComplete, kPartialSet, kPartialObject, kFunction };

struct RuleHead {
  std::string name;           // first element of the head reference
  std::vector<TermPtr> ref;   // the rest of the head reference
  std::vector<TermPtr> args;  // functions
  TermPtr key;                // partial set member
  TermPtr value;              // defaults to true
  bool assign = false;        // := rather than =
  bool has_value = false;
};

struct Annotations {
  bool entrypoint = false;
  Value raw;  // the METADATA block as an object
  Location loc;
};

struct Rule {
  Location loc;
  Location end;
  bool is_default = false;
  RuleKind kind = RuleKind::kComplete;
  RuleHead head;
  Body body;
  std::shared_ptr<Rule> else_rule;
  std::shared_ptr<Annotations> annotations;
  // Set by the compiler.
  std::vector<std::string> path;  // full data path of the head's static prefix
  size_t dynamic_from = 0;        // head.ref index where the dynamic tail starts
  // A multi-value rule with a variable in its head reference (`a[x] contains
  // y`): the document is an object whose leaves are sets.
  bool multi_value = false;
  int num_slots = 0;
  std::string module_file;
};

struct Import {
  TermPtr path;  // a ref rooted at data, input, future or rego
  std::string alias;
  Location loc;
};

struct Comment {
  std::string text;  // without the leading '#'
  Location loc;
};

struct Module {
  std::vector<std::string> package;  // without the leading "data"
  Location package_loc;
  std::vector<Import> imports;
  std::vector<std::shared_ptr<Rule>> rules;
  std::vector<Comment> comments;
  std::shared_ptr<Annotations> package_annotations;
  bool rego_v1 = true;  // parsed with version 1 rules
  std::string file;
  std::string PackagePath() const;  // "data.a.b"
};

enum class RegoVersion { kV0, kV1 };

struct ParseOptions {
  RegoVersion version = RegoVersion::kV1;
  int max_depth = 1000;  // nesting limit, so hostile text cannot exhaust the stack
};

base::Result<Module> ParseModule(const std::string& file, std::string_view text,
                                 const ParseOptions& opts = {});
base::Result<Body> ParseQuery(std::string_view text, const ParseOptions& opts = {});
base::Result<TermPtr> ParseTermText(std::string_view text);
// A single term with no variables (input_term of test cases, data literals).
base::Result<Value> ParseValueTerm(std::string_view text);

// Deep copy, so one parsed module can be compiled more than once.
TermPtr CloneTerm(const TermPtr& t);
Body CloneBody(const Body& b);
std::shared_ptr<Rule> CloneRule(const std::shared_ptr<Rule>& r);
Module CloneModule(const Module& m);

// Rego text of a term (used by error messages and query result names).
std::string TermString(const Term& t);
std::string RefString(const std::vector<std::string>& path);  // data.a["b-c"]
// The value of a term without variables or calls; undefined otherwise.
Value GroundValue(const Term& t);

}  // namespace rego
