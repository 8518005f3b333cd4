/*
 * Turns parsed Rego modules, or a single query, into terms whose names are settled: local
 * variables become slot numbers, while rule and import names become full paths under data or
 * input. For modules, the rule tree is built first and its functions indexed, because resolving
 * calls and references looks rules up there; then each rule is resolved and checked for safety,
 * and the references noted on the way are searched for recursion. A query goes through the same
 * body resolution, but without a module. Problems are gathered in a shared error list, and the
 * later stages run only while that list is empty.
 */
#include "rego/compiler.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "rego/ast_json.h"
#include "rego/negation.h"
#include "rego/term_vars.h"

namespace rego {

namespace {

// A declared operand type, read from its written form: "string", "any",
// "array[T]", "set[T]", "object[K: V]", "object<name: T, ...>". Names the
// reader does not know are taken as any type.
struct DeclType {
  // kAny doubles as the answer for forms that cannot be read, so an unknown declaration accepts
  // each operand instead of rejecting calls.
  enum Tag { kAny, kNull, kBool, kNumber, kString, kArray, kSet, kObject } tag = kAny;
  // Null pointers mean nothing is declared about the parts: a bare "object" leaves both unset, and
  // Fits then checks only the outer kind.
  std::shared_ptr<DeclType> key, elem;     // set and array: elem; object[K: V]: key, elem
  std::map<std::string, DeclType> fields;  // object<...>
  bool named = false;                      // object<...>: only the named keys are typed
};

// A recursive reader with one position that moves forward through the text. It is lenient: after
// the opening bracket the results of Take are ignored, so an absent ":" or "]" is not reported. It
// holds a view, so the text must outlive the reader.
class TypeReader {
 public:
  explicit TypeReader(std::string_view s) : s_(s) {}
  // Reads one type and stops just after it, leaving a separator or closing bracket to the caller.
  // For "object[string: array[number]]" the key read stops at ":", the nested read consumes
  // "array[number]", and the last "]" is taken by the outer call.
  DeclType Read() {
    DeclType t;
    std::string word = Word();
    if (word == "string") {
      t.tag = DeclType::kString;
    } else if (word == "number") {
      t.tag = DeclType::kNumber;
    } else if (word == "boolean") {
      t.tag = DeclType::kBool;
    } else if (word == "null") {
      // The test for "[" is part of the condition, so a bare "array" or "set" falls through to the
      // last branch and reads as any type.
      t.tag = DeclType::kNull;
    } else if ((word == "array" || word == "set") && Take('[')) {
      t.tag = word == "array" ? DeclType::kArray : DeclType::kSet;
      t.elem = std::make_shared<DeclType>(Read());
      Take(']');
    } else if (word == "object" && Take('[')) {
      t.tag = DeclType::kObject;
      t.key = std::make_shared<DeclType>(Read());
      Take(':');
      t.elem = std::make_shared<DeclType>(Read());
      Take(']');
    } else if (word == "object" && Take('<')) {
      t.tag = DeclType::kObject;
      t.named = true;
      // Each round reads one "name: T" and an optional comma.
      while (!Take('>') && pos_ < s_.size()) {
        std::string name = Word();
        Take(':');
        t.fields[name] = Read();
        Take(',');
      }
    } else if (word == "object") {
      t.tag = DeclType::kObject;
    } else {
      // any, and the forms this reader does not know: skip what follows.
      int depth = 0;
      while (pos_ < s_.size()) {
        char c = s_[pos_];
        if (c == '[' || c == '<') ++depth;
        // This test comes before the depth is lowered, so a separator or closing bracket of the
        // enclosing form ends the skip unread. In "array[any<string, number>]" the inner comma is
        // met at depth 1 and passed over; the final "]" is met at depth 0 and left for the caller.
        if ((c == ']' || c == '>' || c == ',' || c == ':') && depth == 0) break;
        if (c == ']' || c == '>') --depth;
        ++pos_;
      }
    }
    return t;
  }

 private:
  void Blanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // Skips leading blanks and returns an empty string, without moving further, when no word
  // character follows.
  std::string Word() {
    Blanks();
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                s_[pos_] == '_' || s_[pos_] == '.'))
      ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // Consumes the character only on a match, so callers can use it both to test for a form and to
  // step over optional punctuation.
  bool Take(char c) {
    Blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string_view s_;
  size_t pos_ = 0;
};

DeclType::Tag TagOf(Kind k) {
  switch (k) {
    case Kind::kNull:
      return DeclType::kNull;
    case Kind::kBool:
      return DeclType::kBool;
    case Kind::kNumber:
      return DeclType::kNumber;
    case Kind::kString:
      return DeclType::kString;
    case Kind::kArray:
      return DeclType::kArray;
    case Kind::kSet:
      return DeclType::kSet;
    case Kind::kObject:
      return DeclType::kObject;
  }
  return DeclType::kAny;
}

// False when the term's written form already shows a value of another type:
// literals and the literal parts of arrays, sets and objects. Variables,
// references and calls are known only when evaluated.
bool Fits(const Term& t, const DeclType& want) {
  // Any type is settled first, so the rest may assume that a definite kind is wanted.
  if (want.tag == DeclType::kAny) return true;
  DeclType::Tag have;
  switch (t.kind) {
    case TermKind::kScalar:
      return TagOf(t.value.kind()) == want.tag;
    case TermKind::kArray:
    case TermKind::kArrayCompr:
      have = DeclType::kArray;
      break;
    case TermKind::kSet:
    case TermKind::kSetCompr:
      have = DeclType::kSet;
      break;
    case TermKind::kObject:
    case TermKind::kObjectCompr:
      have = DeclType::kObject;
      break;
    // Unknown until evaluation, so it must pass: a false answer here would reject calls that may
    // well succeed.
    default:
      return true;
  }
  if (have != want.tag) return false;
  // For literals each item is checked in turn. With array[string] wanted, ["a", x, 1] passes "a",
  // passes x as unknown, and fails at 1.
  if (t.kind == TermKind::kArray || t.kind == TermKind::kSet) {
    if (want.elem)
      for (const auto& i : t.items)
        if (!Fits(*i, *want.elem)) return false;
    return true;
  }
  // For comprehensions the outer kind is all that can be compared, since their elements are not
  // known yet.
  if (t.kind != TermKind::kObject) return true;
  // Items alternate key and value, so the index moves by two; the bound keeps the value index in
  // range and makes an empty object fit.
  for (size_t i = 0; i + 1 < t.items.size(); i += 2) {
    const Term& k = *t.items[i];
    const Term& v = *t.items[i + 1];
    if (want.named) {
      // Keys the declaration does not name are the built-in's to judge.
      if (!k.IsString()) continue;
      auto f = want.fields.find(k.value.AsString());
      if (f != want.fields.end() && !Fits(v, f->second)) return false;
    } else {
      if (want.key && !Fits(k, *want.key)) return false;
      if (want.elem && !Fits(v, *want.elem)) return false;
    }
  }
  return true;
}

// The type a term's written form shows, as the type errors print it.
std::string ShownType(const Term& t) {
  switch (t.kind) {
    case TermKind::kScalar:
      return KindName(t.value.kind());
    case TermKind::kArray:
    case TermKind::kSet: {
      std::string out = t.kind == TermKind::kArray ? "array<" : "set<";
      for (size_t i = 0; i < t.items.size(); ++i) out += (i ? ", " : "") + ShownType(*t.items[i]);
      return out + ">";
    }
    case TermKind::kObject: {
      std::string out = "object<";
      for (size_t i = 0; i + 1 < t.items.size(); i += 2)
        out += (i ? ", " : "") + TermString(*t.items[i]) + ": " + ShownType(*t.items[i + 1]);
      return out + ">";
    }
    case TermKind::kArrayCompr:
      return "array[any]";
    case TermKind::kSetCompr:
      return "set[any]";
    case TermKind::kObjectCompr:
      return "object[any: any]";
    default:
      return "any";
  }
}

TermPtr Str(const std::string& s, const Location& loc) {
  auto t = std::make_shared<Term>();
  t->value = Value::Str(s);
  t->loc = loc;
  t->ground = true;
  return t;
}

// The kind is already set, so ResolveVarTerm leaves this term alone and no local variable can
// capture it. Any kind other than kData gets the name "input".
TermPtr Root(VarKind k, const Location& loc) {
  auto t = std::make_shared<Term>();
  t->kind = TermKind::kVar;
  t->name = k == VarKind::kData ? "data" : "input";
  t->var_kind = k;
  t->loc = loc;
  return t;
}

// The variables an argument binds: the argument itself, or the items of an
// array and the values of an object it matches against.
void ArgNames(const Term& t, std::vector<std::string>* names) {
  switch (t.kind) {
    case TermKind::kVar:
      names->push_back(t.name);
      return;
    case TermKind::kArray:
      for (const auto& i : t.items) ArgNames(*i, names);
      return;
    case TermKind::kObject:
      for (size_t i = 1; i < t.items.size(); i += 2) ArgNames(*t.items[i], names);
      return;
    default:
      return;
  }
}

// Joins a variable, or a reference with constant string segments, by dots. An empty result means
// the operator has no fixed name, as in x[i], and callers rely on that to tell names from computed
// terms. A segment that itself holds a dot cannot be told apart in the joined text.
std::string CallName(const Term& op) {
  std::string s;
  if (op.kind == TermKind::kVar) return op.name;
  if (op.kind != TermKind::kRef || op.items[0]->kind != TermKind::kVar) return "";
  s = op.items[0]->name;
  for (size_t i = 1; i < op.items.size(); ++i) {
    if (!op.items[i]->IsString()) return "";
    s += "." + op.items[i]->value.AsString();
  }
  return s;
}

Value PathValue(const std::vector<std::string>& path) {
  std::vector<Value> items;
  for (const auto& p : path) items.push_back(Value::Str(p));
  return Value::Array(std::move(items));
}

}  // namespace

// Records the problem and returns, so the caller must itself stop or skip the item. This lets one
// run report several errors.
void Compiler::Error(std::string code, std::string msg, const Location& loc) {
  errors_.push_back(RegoError{std::move(code), std::move(msg), loc});
}

namespace {

// The constant keys of a default rule's head below its node, or nothing
// when one is not constant.
std::optional<std::vector<Value>> DefaultKeys(const Rule& r) {
  std::vector<Value> keys;
  for (size_t i = r.dynamic_from; i < r.head.ref.size(); ++i) {
    if (r.head.ref[i]->kind != TermKind::kScalar) return std::nullopt;
    keys.push_back(r.head.ref[i]->value);
  }
  return keys;
}

// `default p[1] := v` beside `default p[2] := w`: defaults at constant keys,
// none of them at the key of another.
bool KeyedDefault(const Rule& r, const RuleNode& n) {
  auto keys = DefaultKeys(r);
  // A plain default on the node already covers it, so a keyed one cannot join it.
  if (!keys || keys->empty() || n.default_rule) return false;
  // With `default p[1]` stored, a rule for p[2] compares [2] with [1] and is accepted; a second
  // p[1] is refused, and BuildTree then reports multiple defaults.
  for (const auto& d : n.keyed_defaults)
    if (DefaultKeys(*d) == keys) return false;
  return true;
}

}  // namespace

// Places each rule at the node its constant head path names and settles its final kind. The
// returned status is always success; conflicts go to the error list, which Run examines next.
base::Status Compiler::BuildTree() {
  p_->root_.path_text = "data";
  p_->root_.path = {"data"};
  for (auto& m : p_->modules_) {
    // Every package is a document, even one without rules.
    {
      RuleNode* n = &p_->root_;
      std::vector<std::string> full{"data"};
      for (const auto& k : m.package) {
        full.push_back(k);
        // A reference to the map entry, so a node made here is stored in the tree directly and
        // modules of the same package share it.
        auto& ch = n->children[k];
        if (!ch) {
          ch = std::make_unique<RuleNode>();
          ch->path = full;
          ch->path_text = RefString(full);
        }
        n = ch.get();
      }
    }
    for (auto& r : m.rules) {
      std::vector<std::string> path = m.package;
      path.push_back(r->head.name);
      // Constant string segments of the head extend the path, and the first other segment ends it.
      // In package a, a head p.q[x] gives the path a, p, q and dynamic_from 1, so x remains a key
      // computed at evaluation.
      size_t i = 0;
      for (; i < r->head.ref.size(); ++i) {
        if (!r->head.ref[i]->IsString()) break;
        path.push_back(r->head.ref[i]->value.AsString());
      }
      r->dynamic_from = i;
      r->module_file = m.file;
      // With keys left over, the rule defines one entry of an object rather than the whole
      // document. This must be settled before kinds are compared below.
      if (r->kind == RuleKind::kComplete && i < r->head.ref.size())
        r->kind = RuleKind::kPartialObject;
      // A set rule with leftover keys yields an object whose values are sets, so p[x] contains y
      // is kept as a partial object marked multi_value.
      if (r->kind == RuleKind::kPartialSet && i < r->head.ref.size()) {
        r->kind = RuleKind::kPartialObject;
        r->multi_value = true;
      }
      // The rule's path leaves out "data", while a node's path includes it; lookups through
      // FindNode use the short form.
      r->path = path;
      RuleNode* n = &p_->root_;
      std::vector<std::string> full{"data"};
      for (const auto& k : path) {
        full.push_back(k);
        auto& c = n->children[k];
        if (!c) {
          c = std::make_unique<RuleNode>();
          c->path = full;
          c->path_text = RefString(full);
        }
        n = c.get();
      }
      // Else branches have no place of their own in the tree, so they take over the path, kind and
      // file from the rule at the head of the chain.
      for (Rule* e = r.get(); e; e = e->else_rule.get()) {
        e->path = path;
        e->dynamic_from = i;
        e->kind = r->kind;
        e->multi_value = r->multi_value;
        e->module_file = m.file;
      }
      RuleKind kind = r->kind;
      // Definitions of one document may be spread over modules, but they must agree on the kind,
      // because evaluation treats the node as a whole. A conflicting rule is reported and not
      // added.
      if (n->HasRules() && n->kind != kind) {
        Error("rego_type_error", fmt::format("conflicting rules {} found", n->path_text), r->loc);
        continue;
      }
      n->kind = kind;
      if (kind == RuleKind::kFunction) {
        int arity = int(r->head.args.size());
        // A negative arity means no function has been recorded at this node yet.
        if (n->arity >= 0 && n->arity != arity) {
          Error("rego_type_error", fmt::format("conflicting rules {} found", n->path_text), r->loc);
          continue;
        }
        n->arity = arity;
      }
      if (r->is_default && kind == RuleKind::kPartialObject && KeyedDefault(*r, *n)) {
        n->keyed_defaults.push_back(r);
      } else if (r->is_default) {
        // Reached by a plain default, or by a keyed one that KeyedDefault refused. Either kind of
        // earlier default on the node makes this one a duplicate.
        if (n->default_rule || !n->keyed_defaults.empty()) {
          Error("rego_type_error", fmt::format("multiple default rules {} found", n->path_text),
                r->loc);
          continue;
        }
        n->default_rule = r;
      } else {
        n->rules.push_back(r);
      }
    }
  }
  return {};
}

// Searches from the innermost scope outwards, so an inner variable hides an outer one of the same
// name. Returns -1 when no scope has it.
int Compiler::Lookup(const std::string& name, Scope* s) const {
  for (; s; s = s->parent) {
    auto it = s->vars.find(name);
    if (it != s->vars.end()) return it->second;
  }
  return -1;
}

// Slots are numbered upwards across all scopes of one rule or query and never reused; Captures
// depends on that order.
int Compiler::Alloc(const std::string& name, Scope* s, Ctx& c) {
  int slot = c.next_slot++;
  c.names[slot] = name;
  // A wildcard is not entered in the scope, so no later "_" can find it: in p[_, _] each one gets
  // a separate slot and need not be equal to the other.
  if (name == "_") {
    c.wildcards.insert(slot);
  } else {
    s->vars[name] = slot;
    // Only names in the outermost scope of a query are handed back to its caller; names starting
    // with "$" are kept out of that list.
    if (c.query_vars && !s->parent && name[0] != '$') c.query_vars->emplace_back(name, slot);
  }
  return slot;
}

// Names that mean a document rather than a new variable. A query has neither module nor rule
// names, so there only the two roots count.
bool Compiler::IsGlobal(const std::string& name, Ctx& c) const {
  if (name == "input" || name == "data") return true;
  if (c.rule_names.count(name)) return true;
  if (c.module)
    for (const auto& im : c.module->imports)
      if (im.alias == name) return true;
  return false;
}

// Gathers the variable names used at this level, repeats included. Comprehensions are left out
// because their names are settled in a scope of their own.
void Compiler::Collect(const TermPtr& t, std::vector<std::string>* names) const {
  if (!t) return;
  switch (t->kind) {
    case TermKind::kVar:
      names->push_back(t->name);
      return;
    case TermKind::kArrayCompr:
    case TermKind::kSetCompr:
    case TermKind::kObjectCompr:
      return;
    // The operator is not among the items, so a function name is not mistaken for a variable.
    case TermKind::kCall:
      for (const auto& i : t->items) Collect(i, names);
      return;
    default:
      for (const auto& i : t->items) Collect(i, names);
  }
}

// Gives slots to all names of a body before resolving any expression, so that a use and a later
// binding of a name share one slot. The extra terms are head parts, whose names must share those
// slots too.
void Compiler::ResolveBody(Body* b, Scope* s, Ctx& c, const std::vector<TermPtr>& extra) {
  // Declarations first, so a name declared anywhere in this body is local
  // everywhere in it; then every other name used at this level.
  std::set<std::string> declared;
  // Finds the names a pattern declares, going into array items and object values; object keys are
  // compared, not declared.
  std::function<void(const TermPtr&)> decl_pattern = [&](const TermPtr& t) {
    if (!t) return;
    if (t->kind == TermKind::kVar) declared.insert(t->name);
    if (t->kind == TermKind::kArray)
      for (auto& i : t->items) decl_pattern(i);
    if (t->kind == TermKind::kObject)
      for (size_t i = 1; i < t->items.size(); i += 2) decl_pattern(t->items[i]);
  };
  // Where each name is first declared, and the names each expression uses
  // at this level (not inside its comprehensions).
  std::map<std::string, size_t> first_decl;
  std::vector<std::vector<std::string>> used_at(b->size());
  for (size_t i = 0; i < b->size(); ++i) {
    Expr& e = (*b)[i];
    if (e.kind == ExprKind::kSome)
      for (auto& v : e.vars) declared.insert(v->name);
    if (e.kind == ExprKind::kSomeIn) {
      decl_pattern(e.key);
      decl_pattern(e.val);
    }
    if (e.kind == ExprKind::kTerm && e.term->kind == TermKind::kCall &&
        CallName(*e.term->op) == "assign")
      decl_pattern(e.term->items[0]);
    // emplace does not replace an entry, so each name keeps the index of the first expression that
    // declares it.
    for (const auto& n : declared) first_decl.emplace(n, i);
    Collect(e.term, &used_at[i]);
    Collect(e.domain, &used_at[i]);
    Collect(e.key, &used_at[i]);
    Collect(e.val, &used_at[i]);
    for (auto& w : e.withs)
      if (!NamesBuiltin(*w.value, s, c)) Collect(w.value, &used_at[i]);
  }
  // Looks at this scope alone, not its parents: a declaration makes a new variable even when an
  // enclosing scope, import or rule has the same name.
  for (const auto& name : declared)
    if (name != "_" && !s->vars.count(name)) Alloc(name, s, c);
  std::vector<std::string> used;
  for (const auto& u : used_at) used.insert(used.end(), u.begin(), u.end());
  for (auto& t : extra) Collect(t, &used);
  // Undeclared names work the other way round: an enclosing variable or a global wins, and only
  // what remains becomes a new local.
  for (const auto& name : used) {
    if (name == "_" || Lookup(name, s) >= 0 || IsGlobal(name, c)) continue;
    Alloc(name, s, c);
  }
  // A declaration holds from where it stands: a comprehension or `every`
  // before it that names the same variable, unused at this level so far,
  // has a variable of its own.
  std::set<std::string> seen;
  for (size_t i = 0; i < b->size(); ++i) {
    Expr& e = (*b)[i];
    seen.insert(used_at[i].begin(), used_at[i].end());
    // In `count([x | p[x]]) > 0; x := 1`, x is declared at index 1 and unused at this level at
    // index 0. Its slot is taken out of the scope while expression 0 is resolved, so the
    // comprehension allocates another, and then it is put back.
    std::map<std::string, int> later;
    for (const auto& [n, at] : first_decl)
      if (at > i && !seen.count(n))
        if (auto it = s->vars.find(n); it != s->vars.end()) {
          later.insert(*it);
          s->vars.erase(it);
        }
    ResolveExpr(e, s, c);
    for (const auto& [n, slot] : later) s->vars[n] = slot;
  }
}

// Resolves one expression in place. The scope must already hold the body's names; it is changed
// for a while during assignments and restored before returning.
void Compiler::ResolveExpr(Expr& e, Scope* s, Ctx& c) {
  if (e.term && e.term->kind == TermKind::kCall && CallName(*e.term->op) == "assign" &&
      e.term->items.size() == 2) {
    // `a := {x: a | ...}`: the names an assignment declares are not yet
    // declared on its right-hand side, so a comprehension there that uses
    // them has variables of its own.
    std::vector<std::string> lhs;
    ArgNames(*e.term->items[0], &lhs);
    std::map<std::string, int> hidden;
    for (const auto& n : lhs)
      if (auto it = s->vars.find(n); it != s->vars.end()) {
        hidden.insert(*it);
        s->vars.erase(it);
      }
    // The right side is resolved first, while the declared names are out of the scope.
    TermPtr rhs = e.term->items[1];
    ResolveTerm(rhs, s, c);
    // Puts the declared slots back, overriding any slot that the right side was given under the
    // same name.
    for (const auto& [n, slot] : hidden) s->vars[n] = slot;
    // A constant takes the right side's place while the call as a whole is resolved. Resolving a
    // comprehension twice would start from a higher slot mark, and its own variables would then be
    // counted as captures.
    e.term->items[1] = Str("", rhs->loc);
    ResolveTerm(e.term, s, c);
    e.term->items[1] = rhs;
  } else if (e.term) {
    ResolveTerm(e.term, s, c);
  }
  // Resolved in the outer scope, before `every` opens its own, so the domain cannot see the key
  // and value variables.
  if (e.domain) ResolveTerm(e.domain, s, c);
  if (e.kind == ExprKind::kEvery) {
    // Marks the first slot that belongs to the inner scope, so it has to be read before the key
    // and value are allocated.
    int entry = c.next_slot;
    Scope child{{}, s};
    if (e.key) e.key->slot = Alloc(e.key->name, &child, c), e.key->var_kind = VarKind::kLocal;
    e.val->slot = Alloc(e.val->name, &child, c);
    e.val->var_kind = VarKind::kLocal;
    ResolveBody(e.body.get(), &child, c, {});
    // Captures: enclosing slots read inside the body.
    e.captures = Captures({}, *e.body, entry);
  } else {
    if (e.key) ResolveTerm(e.key, s, c);
    if (e.val) ResolveTerm(e.val, s, c);
  }
  for (auto& v : e.vars) ResolveTerm(v, s, c);
  for (auto& w : e.withs) {
    ResolveWithTarget(w.target, c);
    // A built-in named as the replacement stays a name.
    if (!NamesBuiltin(*w.value, s, c)) ResolveTerm(w.value, s, c);
  }
}

// The slots below `entry` (those of enclosing scopes) that the terms or the
// body read, nested bodies included.
std::vector<int> Compiler::Captures(const std::vector<TermPtr>& terms, const Body& body,
                                    int entry) {
  // A set, so the result is free of repeats and in ascending order. With entry 3, a body that
  // reads slots 1, 4 and 1 again captures just slot 1.
  std::set<int> caps;
  std::function<void(const Body&)> walk_body;
  // Tells a variable's owner by its number alone, which works because enclosing slots were handed
  // out before entry was read.
  std::function<void(const TermPtr&)> walk = [&](const TermPtr& t) {
    if (!t) return;
    if (t->kind == TermKind::kVar && t->var_kind == VarKind::kLocal && t->slot < entry)
      caps.insert(t->slot);
    for (auto& i : t->items) walk(i);
    walk(t->key);
    walk(t->val);
    if (t->body) walk_body(*t->body);
  };
  walk_body = [&](const Body& bb) {
    for (auto& x : bb) {
      walk(x.term), walk(x.domain), walk(x.key), walk(x.val);
      if (x.body) walk_body(*x.body);
      for (auto& w : x.withs) walk(w.value);
    }
  };
  for (const auto& t : terms) walk(t);
  walk_body(body);
  return {caps.begin(), caps.end()};
}

// True when the term is the name of a built-in that no variable, import or rule hides. The hiding
// test uses the part before the first dot, so a local variable named strings hides strings.count.
bool Compiler::NamesBuiltin(const Term& t, Scope* s, Ctx& c) const {
  std::string name = CallName(t);
  if (name.empty()) return false;
  std::string head = name.substr(0, name.find('.'));
  if (Lookup(head, s) >= 0 || IsGlobal(head, c)) return false;
  return p_->FindBuiltin(name) != nullptr;
}

void Compiler::ResolveWithTarget(TermPtr& t, Ctx& c) {
  // Targets name documents or functions, never local variables.
  std::string head = t->kind == TermKind::kVar                           ? t->name
                     : t->kind == TermKind::kRef && t->items[0]->IsVar() ? t->items[0]->name
                                                                         : "";
  // Only the root is marked here; the path below it is left as written.
  if (head == "input" || head == "data") {
    if (t->kind == TermKind::kVar)
      t->var_kind = head == "data" ? VarKind::kData : VarKind::kInput;
    else
      t->items[0]->var_kind = head == "data" ? VarKind::kData : VarKind::kInput;
    return;
  }
  // A target such as f, for a rule in package a.b, is rewritten to data.a.b.f. A built-in's name
  // comes back with some other first part and is left unchanged.
  std::vector<std::string> q = QualifyName(*t, c);
  if (!q.empty() && q[0] == "data") {
    auto r = std::make_shared<Term>();
    r->kind = TermKind::kRef;
    r->loc = t->loc;
    r->items.push_back(Root(VarKind::kData, t->loc));
    for (size_t i = 1; i < q.size(); ++i) r->items.push_back(Str(q[i], t->loc));
    t = r;
  } else if (!q.empty() && q[0] == "input") {
    auto r = std::make_shared<Term>();
    r->kind = TermKind::kRef;
    r->loc = t->loc;
    r->items.push_back(Root(VarKind::kInput, t->loc));
    for (size_t i = 1; i < q.size(); ++i) r->items.push_back(Str(q[i], t->loc));
    t = r;
  }
}

// The full name a call operator or with-target refers to, with imports
// and package-local functions expanded ("data.pkg.f", "strings.count").
std::vector<std::string> Compiler::QualifyName(const Term& op, Ctx& c) const {
  if (CallName(op).empty()) return {};
  // The parts as written: a quoted one may hold a dot.
  std::vector<std::string> parts;
  if (op.kind == TermKind::kVar) {
    parts.push_back(op.name);
  } else {
    parts.push_back(op.items[0]->name);
    for (size_t i = 1; i < op.items.size(); ++i) parts.push_back(op.items[i]->value.AsString());
  }
  if (c.module) {
    // Imports are tried before the package's rules. With data.lib.util imported as u, u.f becomes
    // data.lib.util.f: the path replaces the alias and the remaining parts follow.
    for (const auto& im : c.module->imports) {
      if (im.alias != parts[0]) continue;
      std::vector<std::string> ip;
      const Term& path = *im.path;
      if (path.kind == TermKind::kVar)
        ip.push_back(path.name);
      else {
        ip.push_back(path.items[0]->name);
        for (size_t i = 1; i < path.items.size(); ++i)
          ip.push_back(path.items[i]->value.AsString());
      }
      ip.insert(ip.end(), parts.begin() + 1, parts.end());
      return ip;
    }
    if (c.rule_names.count(parts[0])) {
      std::vector<std::string> full{"data"};
      full.insert(full.end(), c.module->package.begin(), c.module->package.end());
      full.insert(full.end(), parts.begin(), parts.end());
      return full;
    }
  }
  return parts;
}

// The order of the tests sets the precedence: local variables, then the roots, then imports and
// rules. Takes the pointer by reference because a global name is replaced by a whole reference
// term.
void Compiler::ResolveVarTerm(TermPtr& t, Scope* s, Ctx& c) {
  const std::string& name = t->name;
  // Makes a second visit harmless: a variable that already has its slot keeps it.
  if (t->var_kind != VarKind::kUnresolved) return;
  if (name == "_") {
    t->var_kind = VarKind::kLocal;
    t->slot = Alloc("_", s, c);
    t->wildcard = true;
    return;
  }
  int slot = Lookup(name, s);
  if (slot >= 0) {
    t->var_kind = VarKind::kLocal;
    t->slot = slot;
    return;
  }
  if (name == "input") {
    t->var_kind = VarKind::kInput;
    return;
  }
  if (name == "data") {
    t->var_kind = VarKind::kData;
    return;
  }
  std::vector<std::string> q;
  if (IsGlobal(name, c)) q = QualifyName(*t, c);
  // Neither in scope nor global, for example a name hidden while the right side of its own
  // assignment is resolved. It gets a slot here, and the safety check runs later.
  if (q.empty()) {
    t->var_kind = VarKind::kLocal;
    t->slot = Alloc(name, s, c);
    return;
  }
  auto r = std::make_shared<Term>();
  r->kind = TermKind::kRef;
  r->loc = t->loc;
  r->items.push_back(Root(q[0] == "input" ? VarKind::kInput : VarKind::kData, t->loc));
  for (size_t i = 1; i < q.size(); ++i) r->items.push_back(Str(q[i], t->loc));
  // This may release the old term, and with it the string that name refers to, so the replacement
  // has to come last.
  t = r;
}

// The rules a reference into data may reach: a known segment names one
// child, and a rule met there counts (rules further down may add to its
// document); a variable segment goes on into every child, counting none of
// them by itself; what the reference ends at holds every rule below it.
void Compiler::NoteDependency(const std::vector<TermPtr>& items, Ctx& c) {
  // A query belongs to no rule, so it has no dependencies to record.
  if (!c.current) return;
  std::set<const RuleNode*>& deps = deps_[c.current];
  std::function<void(const RuleNode*)> below = [&](const RuleNode* x) {
    if (x->HasRules()) deps.insert(x);
    for (auto& [k, ch] : x->children) below(ch.get());
  };
  std::function<void(const RuleNode*, size_t)> walk = [&](const RuleNode* n, size_t i) {
    if (i == items.size()) return below(n);
    const Term& seg = *items[i];
    // For data.a.p.x, where p is a rule without children, p is counted and the walk ends at x. For
    // data.a[k].p, it enters each child of a and looks for p in each.
    if (seg.IsString()) {
      auto it = n->children.find(seg.value.AsString());
      if (it == n->children.end()) return;
      if (it->second->HasRules()) deps.insert(it->second.get());
      return walk(it->second.get(), i + 1);
    }
    // Rules are named by strings: a number or other constant key names none.
    if (seg.kind == TermKind::kScalar || seg.ground) return;
    for (auto& [k, ch] : n->children) walk(ch.get(), i + 1);
  };
  // Starts at 1 because the first item is the data root itself.
  walk(&p_->root_, 1);
}

// Binds a call to a user function or a built-in, or turns it into a reference or a constant. An
// error leaves the term unbound, and the error list keeps it from being used.
void Compiler::ResolveCall(Term* t, Scope* s, Ctx& c) {
  std::vector<std::string> q;
  // Operators written infix name their built-in directly, so an import or rule with the same name
  // cannot take them over.
  if (t->infix)
    q = {CallName(*t->op)};
  else
    q = QualifyName(*t->op, c);
  std::string name;
  for (size_t i = 0; i < q.size(); ++i) name += (i ? "." : "") + q[i];
  // Operands are resolved before the name is judged, so their own errors are reported even when
  // the function is unknown.
  for (auto& a : t->items) ResolveTerm(a, s, c);
  if (q.empty()) {
    Error("rego_type_error", "illegal call", t->loc);
    return;
  }
  if (q[0] == "data") {
    // The leading "data" is dropped, since FindNode starts from the root.
    const RuleNode* n = p_->FindNode(std::vector<std::string>(q.begin() + 1, q.end()));
    if (n && n->kind == RuleKind::kFunction && n->HasRules()) {
      t->func_path = n->path_text;
      if (c.current) deps_[c.current].insert(n);
      return;
    }
    // `f()` of a head written without arguments is a reference to that rule.
    if (n && n->kind != RuleKind::kFunction && n->HasRules() && t->items.empty()) {
      // Changes the term in place. The operand list is empty at this point, so the root becomes
      // the first item, as a reference requires.
      t->kind = TermKind::kRef;
      t->items.push_back(Root(VarKind::kData, t->loc));
      for (size_t i = 1; i < q.size(); ++i) t->items.push_back(Str(q[i], t->loc));
      t->op.reset();
      NoteDependency(t->items, c);
      return;
    }
    Error("rego_type_error", fmt::format("undefined function {}", name), t->loc);
    return;
  }
  if (name == "rego.metadata.rule" || name == "rego.metadata.chain") {
    // Known when the rule is compiled: the call becomes its value.
    if (!t->items.empty()) {
      Error(
          "rego_type_error",
          fmt::format("{}: arity mismatch\n\thave: {} operands\n\twant: 0", name, t->items.size()),
          t->loc);
      return;
    }
    t->value = name == "rego.metadata.rule" ? MetadataRule(c) : MetadataChain(c);
    t->kind = TermKind::kScalar;
    t->op.reset();
    t->items.clear();
    t->ground = true;
    return;
  }
  auto b = p_->FindBuiltin(name);
  // Built-ins marked v0_only are treated as undefined in a module that uses Rego v1; a query has
  // no module and may still call them.
  if (!b || (b->decl.v0_only && c.module && c.module->rego_v1)) {
    Error("rego_type_error", fmt::format("undefined function {}", name), t->loc);
    return;
  }
  // A bare pointer, so the built-in must outlive the compiled term.
  t->builtin = b.get();
  if (!b->decl.variadic) {
    size_t n = b->decl.args.size();
    // One operand more than declared is accepted, since Rego lets a call name its result as a last
    // operand: with two declared, 2 or 3 pass while 1 or 4 are reported. The names eq and assign
    // are exempt from this count.
    if (t->items.size() != n && t->items.size() != n + 1 && name != "eq" && name != "assign") {
      Error("rego_type_error",
            fmt::format("{}: arity mismatch\n\thave: {} operands\n\twant: {}{}", name,
                        t->items.size(), n, DeclarationNotes(b->decl)),
            t->loc);
      return;
    }
    CheckOperandTypes(*t, *b);
  }
}

// Judges all operands first, then builds a message that shows the full list on both sides, so one
// mistake gives one error. An extra result operand lies beyond the declared count and is not
// checked.
void Compiler::CheckOperandTypes(const Term& t, const Builtin& b) {
  const BuiltinDecl& d = b.decl;
  bool fits = true;
  for (size_t i = 0; i < d.args.size() && i < t.items.size(); ++i)
    if (!Fits(*t.items[i], TypeReader(d.args[i]).Read())) fits = false;
  if (fits) return;
  std::string have, want;
  for (size_t i = 0; i < d.args.size() && i < t.items.size(); ++i) {
    have += (i ? ", " : "") + ShownType(*t.items[i]);
    want += i ? ", " : "";
    if (i < d.arg_names.size() && !d.arg_names[i].empty()) want += d.arg_names[i] + ": ";
    want += d.args[i];
  }
  Error("rego_type_error",
        fmt::format("{}: invalid argument(s)\n\thave: ({})\n\twant: ({}){}", d.name, have, want,
                    DeclarationNotes(d)),
        t.loc);
}

void Compiler::ResolveTerm(TermPtr& t, Scope* s, Ctx& c) {
  switch (t->kind) {
    case TermKind::kScalar:
      return;
    case TermKind::kVar: {
      ResolveVarTerm(t, s, c);
      // A plain name may just have become a reference to a rule, and such a use counts as a
      // dependency like a written-out path.
      if (t->kind == TermKind::kRef && t->items[0]->var_kind == VarKind::kData)
        NoteDependency(t->items, c);
      return;
    }
    case TermKind::kRef: {
      // A copy of the pointer: ResolveVarTerm may redirect it to a new reference without touching
      // the item in the term.
      TermPtr head = t->items[0];
      if (head->kind == TermKind::kVar && head->var_kind == VarKind::kUnresolved) {
        ResolveVarTerm(head, s, c);
        if (head->kind == TermKind::kRef) {
          // Splices the two references into one. With data.lib imported as l, l.x[i] has the head
          // data.lib and the rest x, i, which gives data.lib.x[i].
          auto r = std::make_shared<Term>(*t);
          r->items = head->items;
          r->items.insert(r->items.end(), t->items.begin() + 1, t->items.end());
          t = r;
        } else {
          t->items[0] = head;
        }
      } else if (head->kind != TermKind::kVar) {
        ResolveTerm(t->items[0], s, c);
      }
      for (size_t i = 1; i < t->items.size(); ++i) ResolveTerm(t->items[i], s, c);
      // Comes after the segments are resolved, because a constant array or object used as a key is
      // marked ground only then.
      if (t->items[0]->kind == TermKind::kVar && t->items[0]->var_kind == VarKind::kData)
        NoteDependency(t->items, c);
      return;
    }
    case TermKind::kCall:
      ResolveCall(t.get(), s, c);
      return;
    case TermKind::kArrayCompr:
    case TermKind::kSetCompr:
    case TermKind::kObjectCompr: {
      // Read before the body allocates anything, so the comprehension's own variables lie at or
      // above it.
      int entry = c.next_slot;
      Scope child{{}, s};
      std::vector<TermPtr> heads;
      if (t->key) heads.push_back(t->key);
      heads.push_back(t->val);
      ResolveBody(t->body.get(), &child, c, heads);
      if (t->key) ResolveTerm(t->key, &child, c);
      ResolveTerm(t->val, &child, c);
      // Uses the term's key and value rather than heads, because resolving may have replaced them
      // with new terms.
      t->captures = Captures({t->key, t->val}, *t->body, entry);
      return;
    }
    default: {
      for (auto& i : t->items) ResolveTerm(i, s, c);
      if (t->kind == TermKind::kArray || t->kind == TermKind::kSet ||
          t->kind == TermKind::kObject) {
        // Items are resolved first, so nested literals already carry their values. A literal with
        // a constant value keeps it here; one that holds a variable gives no value and stays as it
        // is.
        Value v = GroundValue(*t);
        if (v) {
          t->value = v;
          t->ground = true;
        }
      }
      return;
    }
  }
}

// The number of declared operands, or -1 when it is not fixed or the function is not known.
int Compiler::ArityOf(const Term& call) const {
  if (call.builtin) return call.builtin->decl.variadic ? -1 : int(call.builtin->decl.args.size());
  if (const RuleNode* f = p_->FindFunction(call.func_path)) return f->arity;
  return -1;
}

// An empty object stands for no annotations, including when there is no rule, as in a query, and
// when the block has a scope other than rule.
Value Compiler::MetadataRule(const Ctx& c) const {
  if (!c.rule || !c.rule->annotations || AnnotationScope(*c.rule->annotations, "rule") != "rule")
    return Value::Object({});
  return AnnotationValue(*c.rule->annotations, "rule");
}

// The block of scope document that some definition of the rule's document
// carries, in any module.
const Annotations* Compiler::DocumentAnnotations(const Rule& rule) const {
  for (const auto& mod : p_->modules_)
    for (const auto& r : mod.rules)
      if (r->annotations && r->path == rule.path &&
          AnnotationScope(*r->annotations, "rule") == "document")
        return r->annotations.get();
  return nullptr;
}

// The rule, its document, its package, then the package's ancestors: a
// package's own block counts for it (scope package or subpackages), an
// ancestor's only with scope subpackages.
Value Compiler::MetadataChain(const Ctx& c) const {
  std::vector<Value> chain;
  if (!c.rule || !c.module) return Value::Array({});
  std::vector<Field> first = {{Value::Str("path"), PathValue(c.rule->path)}};
  if (c.rule->annotations && AnnotationScope(*c.rule->annotations, "rule") == "rule")
    first.emplace_back(Value::Str("annotations"), AnnotationValue(*c.rule->annotations, "rule"));
  chain.push_back(Value::Object(std::move(first)));
  if (const Annotations* doc = DocumentAnnotations(*c.rule))
    chain.push_back(
        Value::Object({{Value::Str("path"), PathValue(c.rule->path)},
                       {Value::Str("annotations"), AnnotationValue(*doc, "document")}}));
  // Goes from the full package path to its first part: for a.b.c the steps are a.b.c, a.b and a,
  // so the nearest package comes first.
  for (size_t n = c.module->package.size(); n > 0; --n) {
    std::vector<std::string> path(c.module->package.begin(), c.module->package.begin() + n);
    for (const auto& mod : p_->modules_) {
      if (mod.package != path || !mod.package_annotations) continue;
      std::string scope = AnnotationScope(*mod.package_annotations, "package");
      bool own = n == c.module->package.size();
      if (scope != "subpackages" && !(own && scope == "package")) continue;
      chain.push_back(Value::Object(
          {{Value::Str("path"), PathValue(path)},
           {Value::Str("annotations"), AnnotationValue(*mod.package_annotations, "package")}}));
      // At most one entry for each path: the first module with a suitable block supplies it.
      break;
    }
  }
  return Value::Array(std::move(chain));
}

// Needs the finished tree, since it uses the rule's path and dynamic_from. Each rule starts from a
// fresh context, so its slots are numbered independently of other rules.
base::Status Compiler::ResolveRule(const Module& m, Rule* r) {
  Ctx c;
  c.module = &m;
  c.rule = r;
  // May change the body and head terms, so it runs before any names are collected from them.
  LiftNegatedCalls(&r->body, &lifted_);
  LiftNegatedCallsIn(r->head.key, &lifted_);
  LiftNegatedCallsIn(r->head.value, &lifted_);
  // Modules of one package see each other's rules, so names are gathered from all of them and not
  // just from this one.
  for (const auto& mod : p_->modules_)
    if (mod.package == m.package)
      for (const auto& x : mod.rules) c.rule_names.insert(x->head.name);
  std::vector<std::string> node_path = r->path;
  c.current = const_cast<RuleNode*>(p_->FindNode(node_path));
  Scope s;
  // Function arguments are bound on entry, and inside the function they
  // shadow imports and rules of the same name; only the roots stay roots.
  std::vector<std::string> argnames;
  for (auto& a : r->head.args) ArgNames(*a, &argnames);
  // A name repeated among the arguments gets one slot, so both places must hold the same value;
  // "_" is left to ResolveTerm, which makes a separate slot for each.
  for (auto& n : argnames)
    if (n != "_" && n != "input" && n != "data" && !s.vars.count(n)) Alloc(n, &s, c);
  for (auto& a : r->head.args) ResolveTerm(a, &s, c);
  // Head terms are collected with the body, so a variable in p[x] := y gets the same slot in both.
  // They are resolved after the body, once its scope is complete.
  std::vector<TermPtr> extra;
  if (r->head.key) extra.push_back(r->head.key);
  if (r->head.value) extra.push_back(r->head.value);
  for (size_t i = r->dynamic_from; i < r->head.ref.size(); ++i) extra.push_back(r->head.ref[i]);
  ResolveBody(&r->body, &s, c, extra);
  if (r->head.key) ResolveTerm(r->head.key, &s, c);
  if (r->head.value) ResolveTerm(r->head.value, &s, c);
  for (size_t i = r->dynamic_from; i < r->head.ref.size(); ++i) ResolveTerm(r->head.ref[i], &s, c);
  // The slots that the arguments fill on entry; the safety checks take them as already bound.
  std::set<int> bound;
  for (auto& a : r->head.args) {
    detail::VarSets v;
    detail::Vars(*a, &v, true);
    bound.insert(v.pat.begin(), v.pat.end());
    bound.insert(v.iter.begin(), v.iter.end());
    bound.insert(v.in.begin(), v.in.end());
  }
  // The head is checked only if the body added no error, since an unsafe body would make findings
  // about the head unreliable.
  size_t before = errors_.size();
  CheckSafety(&r->body, bound, c);
  if (errors_.size() == before) CheckHead(r, bound, c);
  // Read after the checks, which also receive the context, so the count covers each slot handed
  // out.
  r->num_slots = c.next_slot;
  // An else branch is resolved as a rule of its own, with its own scope and slot count, but its
  // dependencies go to the same node.
  if (r->else_rule) return ResolveRule(m, r->else_rule.get());
  return {};
}

base::Status Compiler::CheckRecursion() {
  // 0 is not visited, 1 is on the current path, 2 is finished. Meeting a node in state 1 closes a
  // cycle; meeting one in state 2 does not, so two rules may share a dependency.
  std::map<const RuleNode*, int> state;
  std::vector<const RuleNode*> stack;
  std::function<bool(const RuleNode*)> visit = [&](const RuleNode* n) -> bool {
    state[n] = 1;
    stack.push_back(n);
    for (const RuleNode* d : deps_[n]) {
      if (state[d] == 1) {
        std::string cycle;
        bool on = false;
        // Skips what led up to the cycle: with the stack a, p, q and q referring to p, the text
        // reads p -> q -> p.
        for (const RuleNode* x : stack) {
          if (x == d) on = true;
          if (on) cycle += x->path_text + " -> ";
        }
        cycle += d->path_text;
        // A node with nothing but defaults has no rule to point at, so its error carries an empty
        // location.
        const Location& loc = d->rules.empty() ? Location{} : d->rules[0]->loc;
        Error("rego_recursion_error", fmt::format("rule {} is recursive: {}", d->path_text, cycle),
              loc);
        return true;
      }
      if (state[d] == 0 && visit(d)) return true;
    }
    stack.pop_back();
    state[n] = 2;
    return false;
  };
  // Stops at the first cycle. After one is found the stack and states are left as they were, so
  // the search cannot go on.
  for (auto& [n, ds] : deps_)
    if (state[n] == 0 && visit(n)) break;
  return {};
}

// The order matters: tree, function index, resolving, recursion. Conflicts in the tree end the run
// at once, because resolving against a partly filled tree would report false errors.
base::Status Compiler::Run() {
  BuildTree();
  if (!errors_.empty()) return base::Fail(MakeErrors(errors_));
  std::function<void(const RuleNode&)> index = [&](const RuleNode& n) {
    // Stores pointers to nodes of the tree, so the tree must stay in place as long as the index is
    // used.
    if (n.kind == RuleKind::kFunction && n.HasRules()) p_->functions_[n.path_text] = &n;
    for (const auto& [k, ch] : n.children) index(*ch);
  };
  index(p_->root_);
  for (auto& m : p_->modules_)
    for (auto& r : m.rules) ResolveRule(m, r.get());
  // Dependencies are complete only when all rules resolved without error, so the search waits for
  // that.
  if (errors_.empty()) CheckRecursion();
  if (!errors_.empty()) return base::Fail(MakeErrors(errors_));
  return {};
}

// Compiles a query against the tree as it stands. With no module, rules must be named by their
// path under data. The vars list receives the outermost names with their slots, and num_slots is
// written even when the query fails.
base::Status Compiler::CompileQuery(Body* body, int* num_slots,
                                    std::vector<std::pair<std::string, int>>* vars) {
  Ctx c;
  c.query_vars = vars;
  Scope s;
  LiftNegatedCalls(body, &lifted_);
  ResolveBody(body, &s, c, {});
  std::set<int> bound;
  // Skipped after a resolving error, since the terms may then be only partly bound.
  if (errors_.empty()) CheckSafety(body, bound, c);
  *num_slots = c.next_slot;
  if (!errors_.empty()) return base::Fail(MakeErrors(errors_));
  return {};
}

}  // namespace rego
