#include "rego/negation.h"

#include <string>

namespace rego {

namespace {

TermPtr Var(const std::string& name, const Location& loc) {
  auto t = std::make_shared<Term>();
  t->kind = TermKind::kVar;
  t->name = name;
  t->loc = loc;
  return t;
}

TermPtr Unify(TermPtr lhs, TermPtr rhs, const Location& loc) {
  auto op = std::make_shared<Term>();
  op->kind = TermKind::kRef;
  op->loc = loc;
  op->items.push_back(Var("eq", loc));
  auto t = std::make_shared<Term>();
  t->kind = TermKind::kCall;
  t->loc = loc;
  t->infix = true;
  t->op = std::move(op);
  t->items = {std::move(lhs), std::move(rhs)};
  return t;
}

class Lifter {
 public:
  explicit Lifter(int* next) : next_(next) {}

  void Body(rego::Body* b) {
    rego::Body out;
    out.reserve(b->size());
    for (auto& e : *b) {
      Nested(e);
      // A `with` value that iterates (`with input.x as xs[_]`) is evaluated
      // first, outside the modifier: one evaluation of the expression per
      // value.
      for (auto& w : e.withs) {
        if (!Iterates(*w.value)) continue;
        std::vector<Expr> support;
        Bind(w.value, &support);
        for (auto& s : support) {
          s.loc = e.loc;
          out.push_back(std::move(s));
        }
      }
      if (e.negated && e.kind == ExprKind::kTerm && e.term) {
        std::vector<Expr> support;
        Operands(e.term, &support);
        for (auto& s : support) {
          s.loc = e.loc;
          // Copies: the compiler resolves each expression's terms in place.
          for (const auto& w : e.withs)
            s.withs.push_back({CloneTerm(w.target), CloneTerm(w.value), w.loc});
          out.push_back(std::move(s));
        }
      }
      out.push_back(std::move(e));
    }
    *b = std::move(out);
  }

  // Comprehension bodies are bodies of their own: their negations are
  // rewritten inside them, and the comprehension itself stays in place.
  void Nested(const TermPtr& t) {
    if (!t) return;
    if (t->body) Body(t->body.get());
    for (const auto& i : t->items) Nested(i);
    Nested(t->key);
    Nested(t->val);
    Nested(t->op);
  }

 private:
  void Nested(Expr& e) {
    Nested(e.term);
    Nested(e.domain);
    Nested(e.key);
    Nested(e.val);
    for (auto& w : e.withs) Nested(w.value);
    if (e.body) Body(e.body.get());
  }

  // The expression's own operator stays under the negation; what it is
  // applied to is lifted: the calls, and the references a call is applied
  // to or a reference is indexed by. The two sides of a unification stay,
  // as does a reference that is the expression itself. An expression
  // `a == b` is a unification of its two sides (both are known to be safe
  // by then), so `not input.x == "y"` holds when input.x is undefined: the
  // pattern policies write to catch a missing field.
  void Operands(TermPtr& t, std::vector<Expr>* support) {
    switch (t->kind) {
      case TermKind::kCall: {
        std::string op = OperatorName(*t);
        bool unify = (op == "eq" || op == "equal") && t->items.size() == 2;
        for (auto& i : t->items) {
          if (unify)
            Within(i, support);
          else
            Lift(i, support, /*refs=*/true);
        }
        return;
      }
      case TermKind::kRef:
        Within(t, support);
        return;
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject:
        for (auto& i : t->items) Lift(i, support, /*refs=*/true);
        return;
      default:
        return;
    }
  }

  // A reference with a segment other than a string, anywhere in `t`
  // outside comprehensions: a value that may be many.
  static bool Iterates(const Term& t) {
    switch (t.kind) {
      case TermKind::kRef:
        for (size_t i = 1; i < t.items.size(); ++i)
          if (!t.items[i]->IsString()) return true;
        return Iterates(*t.items[0]);
      case TermKind::kCall:
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject:
        for (const auto& i : t.items)
          if (Iterates(*i)) return true;
        return false;
      default:
        return false;
    }
  }

  static std::string OperatorName(const Term& call) {
    if (!call.op) return "";
    if (call.op->kind == TermKind::kVar) return call.op->name;
    if (call.op->kind == TermKind::kRef && call.op->items.size() == 1)
      return call.op->items[0]->name;
    return "";
  }

  // What a term holds is lifted, the term itself stays: the references
  // inside a collection are evaluated first, a reference itself only where
  // it indexes another.
  void Within(TermPtr& t, std::vector<Expr>* support) {
    if (t->kind != TermKind::kRef) {
      Lift(t, support, /*refs=*/true);
      return;
    }
    Lift(t->items[0], support, /*refs=*/false);
    for (size_t i = 1; i < t->items.size(); ++i) Lift(t->items[i], support, /*refs=*/true);
  }

  // `refs`: a reference here is evaluated first too.
  void Lift(TermPtr& t, std::vector<Expr>* support, bool refs) {
    switch (t->kind) {
      case TermKind::kCall:
        for (auto& i : t->items) Lift(i, support, /*refs=*/true);
        Bind(t, support);
        return;
      case TermKind::kRef:
        Within(t, support);
        if (refs) Bind(t, support);
        return;
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject:
        for (auto& i : t->items) Lift(i, support, refs);
        return;
      default:
        // Comprehensions and template strings keep their calls: an
        // undefined call there is an empty collection or "<undefined>".
        return;
    }
  }

  // Replaces `t` by a new variable bound to it by an expression before.
  void Bind(TermPtr& t, std::vector<Expr>* support) {
    TermPtr v = Var("$c" + std::to_string((*next_)++), t->loc);
    Expr e;
    e.generated = true;
    e.term = Unify(v, t, t->loc);
    support->push_back(std::move(e));
    t = Var(v->name, t->loc);
  }

  int* next_;
};

}  // namespace

void LiftNegatedCalls(Body* b, int* next) { Lifter(next).Body(b); }

void LiftNegatedCallsIn(const TermPtr& t, int* next) { Lifter(next).Nested(t); }

}  // namespace rego
