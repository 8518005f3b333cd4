// The compiler's safety check: a body's expressions are put in an order in
// which every variable is bound (by unification, iteration or an earlier
// expression) before it is read, and a rule's head reads only bound ones.
#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "rego/compiler.h"
#include "rego/term_vars.h"

namespace rego {

namespace detail {

void Vars(const Term& t, VarSets* v, bool pattern) {
  switch (t.kind) {
    case TermKind::kScalar:
      return;
    case TermKind::kVar:
      if (t.var_kind == VarKind::kLocal) (pattern ? v->pat : v->in).insert(t.slot);
      return;
    case TermKind::kRef: {
      const Term& h = *t.items[0];
      if (h.kind == TermKind::kVar) {
        if (h.var_kind == VarKind::kLocal) v->in.insert(h.slot);
      } else {
        Vars(h, v, false);
      }
      for (size_t i = 1; i < t.items.size(); ++i) {
        const Term& k = *t.items[i];
        if (k.kind == TermKind::kVar && k.var_kind == VarKind::kLocal) {
          v->iter.insert(k.slot);
        } else if (k.kind == TermKind::kArray || k.kind == TermKind::kObject) {
          // A composite key is a pattern: the collection is enumerated and
          // its variables bound by each element that matches.
          VarSets kv;
          Vars(k, &kv, true);
          v->in.insert(kv.in.begin(), kv.in.end());
          v->iter.insert(kv.pat.begin(), kv.pat.end());
          v->iter.insert(kv.iter.begin(), kv.iter.end());
          v->comprs.insert(v->comprs.end(), kv.comprs.begin(), kv.comprs.end());
        } else {
          Vars(k, v, false);
        }
      }
      return;
    }
    case TermKind::kArray:
      for (const auto& i : t.items) Vars(*i, v, pattern);
      return;
    case TermKind::kObject:
      for (size_t i = 0; i + 1 < t.items.size(); i += 2) {
        Vars(*t.items[i], v, false);
        Vars(*t.items[i + 1], v, pattern);
      }
      return;
    case TermKind::kSet:
    case TermKind::kTemplate:
      for (const auto& i : t.items) Vars(*i, v, false);
      return;
    case TermKind::kCall:
      for (const auto& i : t.items) Vars(*i, v, false);
      return;
    case TermKind::kArrayCompr:
    case TermKind::kSetCompr:
    case TermKind::kObjectCompr:
      for (int s : t.captures) v->in.insert(s);
      v->comprs.push_back(&t);
      return;
  }
}

}  // namespace detail

namespace {

using detail::Vars;
using detail::VarSets;

bool Subset(const std::set<int>& a, const std::set<int>& b) {
  for (int x : a)
    if (!b.count(x)) return false;
  return true;
}

}  // namespace

void Compiler::CheckSafety(Body* b, std::set<int>& bound, Ctx& c) {
  std::vector<bool> placed(b->size(), false);
  Body out;
  out.reserve(b->size());
  auto unbound_name = [&](const std::set<int>& need) {
    std::string n;
    for (int s : need)
      if (!bound.count(s) && !c.wildcards.count(s)) {
        n = c.names[s];
        break;
      }
    if (n.empty())
      for (int s : need)
        if (!bound.count(s)) return c.names[s];
    return n;
  };
  std::vector<const Term*> comprs;
  // Returns the slots the expression binds, or nullopt when not yet safe.
  auto ready = [&](Expr& e, std::set<int>* provides, std::set<int>* missing) -> bool {
    VarSets v;
    bool ok = true;
    auto need = [&](const std::set<int>& s) {
      for (int x : s)
        if (!bound.count(x)) missing->insert(x), ok = false;
    };
    for (auto& w : e.withs) {
      VarSets wv;
      Vars(*w.value, &wv, false);
      need(wv.in), need(wv.pat), need(wv.iter);
      for (auto* t : wv.comprs) comprs.push_back(t);
    }
    switch (e.kind) {
      case ExprKind::kSome:
        return ok;
      case ExprKind::kSomeIn: {
        Vars(*e.domain, &v, false);
        need(v.in), need(v.pat);
        VarSets kv;
        if (e.key) Vars(*e.key, &kv, true);
        Vars(*e.val, &kv, true);
        need(kv.in);
        provides->insert(v.iter.begin(), v.iter.end());
        provides->insert(kv.pat.begin(), kv.pat.end());
        provides->insert(kv.iter.begin(), kv.iter.end());
        for (auto* t : v.comprs) comprs.push_back(t);
        return ok;
      }
      case ExprKind::kEvery: {
        Vars(*e.domain, &v, false);
        need(v.in), need(v.pat);
        std::set<int> caps(e.captures.begin(), e.captures.end());
        need(caps);
        for (auto* t : v.comprs) comprs.push_back(t);
        return ok;
      }
      case ExprKind::kTerm:
        break;
    }
    Term& t = *e.term;
    if (e.negated) {
      Vars(t, &v, false);
      std::set<int> all = v.in;
      all.insert(v.pat.begin(), v.pat.end());
      for (int x : v.iter)
        if (!c.wildcards.count(x)) all.insert(x);
      need(all);
      for (auto* x : v.comprs) comprs.push_back(x);
      return ok;
    }
    if (t.kind == TermKind::kCall && t.builtin &&
        (t.builtin->decl.name == "eq" || t.builtin->decl.name == "assign")) {
      VarSets a, bb;
      Vars(*t.items[0], &a, true);
      Vars(*t.items[1], &bb, true);
      need(a.in), need(bb.in);
      for (auto* x : a.comprs) comprs.push_back(x);
      for (auto* x : bb.comprs) comprs.push_back(x);
      if (!ok) return false;
      // One side must be computable; two literals of the same shape unify pairwise.
      std::function<bool(const Term&, const Term&, std::set<int>&)> unifiable =
          [&](const Term& x, const Term& y, std::set<int>& bnd) -> bool {
        VarSets xv, yv;
        Vars(x, &xv, true);
        Vars(y, &yv, true);
        if (!Subset(xv.in, bnd) || !Subset(yv.in, bnd)) return false;
        bool xe = Subset(xv.pat, bnd), ye = Subset(yv.pat, bnd);
        if (xe || ye) {
          bnd.insert(xv.pat.begin(), xv.pat.end());
          bnd.insert(yv.pat.begin(), yv.pat.end());
          bnd.insert(xv.iter.begin(), xv.iter.end());
          bnd.insert(yv.iter.begin(), yv.iter.end());
          return true;
        }
        if (x.kind == y.kind && (x.kind == TermKind::kArray || x.kind == TermKind::kObject) &&
            x.items.size() == y.items.size()) {
          std::vector<bool> done(x.items.size(), false);
          bool progress = true;
          size_t left = x.items.size();
          while (left && progress) {
            progress = false;
            for (size_t i = 0; i < x.items.size(); ++i) {
              if (done[i]) continue;
              if (x.kind == TermKind::kObject && i % 2 == 0) {
                done[i] = true, --left, progress = true;
                continue;
              }
              if (unifiable(*x.items[i], *y.items[i], bnd)) done[i] = true, --left, progress = true;
            }
          }
          return left == 0;
        }
        return false;
      };
      std::set<int> bnd = bound;
      if (!unifiable(*t.items[0], *t.items[1], bnd)) {
        for (int x : a.pat)
          if (!bound.count(x)) missing->insert(x);
        for (int x : bb.pat)
          if (!bound.count(x)) missing->insert(x);
        return false;
      }
      for (int x : bnd)
        if (!bound.count(x)) provides->insert(x);
      return true;
    }
    if (t.kind == TermKind::kCall) {
      int arity = ArityOf(t);
      size_t n = t.items.size();
      size_t inputs = (arity >= 0 && int(n) == arity + 1) ? n - 1 : n;
      for (size_t i = 0; i < inputs; ++i) {
        VarSets av;
        Vars(*t.items[i], &av, false);
        need(av.in), need(av.pat);
        provides->insert(av.iter.begin(), av.iter.end());
        for (auto* x : av.comprs) comprs.push_back(x);
      }
      if (inputs < n) {
        VarSets ov;
        Vars(*t.items[n - 1], &ov, true);
        need(ov.in);
        provides->insert(ov.pat.begin(), ov.pat.end());
        provides->insert(ov.iter.begin(), ov.iter.end());
        for (auto* x : ov.comprs) comprs.push_back(x);
      }
      return ok;
    }
    Vars(t, &v, false);
    need(v.in), need(v.pat);
    provides->insert(v.iter.begin(), v.iter.end());
    for (auto* x : v.comprs) comprs.push_back(x);
    return ok;
  };
  size_t left = b->size();
  while (left) {
    bool progress = false;
    for (size_t i = 0; i < b->size(); ++i) {
      if (placed[i]) continue;
      std::set<int> provides, missing;
      comprs.clear();
      if (!ready((*b)[i], &provides, &missing)) continue;
      placed[i] = true;
      --left;
      progress = true;
      for (const Term* ct : comprs) {
        std::set<int> inner = bound;
        CheckSafety(ct->body.get(), inner, c);
        VarSets hv;
        if (ct->key) Vars(*ct->key, &hv, false);
        Vars(*ct->val, &hv, false);
        std::set<int> all = hv.in;
        all.insert(hv.pat.begin(), hv.pat.end());
        all.insert(hv.iter.begin(), hv.iter.end());
        for (int x : all)
          if (!inner.count(x)) {
            Error("rego_unsafe_var_error", fmt::format("var {} is unsafe", c.names[x]), ct->loc);
            break;
          }
      }
      Expr& e = (*b)[i];
      if (e.kind == ExprKind::kEvery) {
        std::set<int> inner = bound;
        if (e.key) inner.insert(e.key->slot);
        inner.insert(e.val->slot);
        CheckSafety(e.body.get(), inner, c);
      }
      bound.insert(provides.begin(), provides.end());
      out.push_back(std::move(e));
      break;  // restart from the first unplaced, keeping source order where possible
    }
    if (!progress) {
      for (size_t i = 0; i < b->size(); ++i) {
        if (placed[i]) continue;
        std::set<int> provides, missing;
        comprs.clear();
        ready((*b)[i], &provides, &missing);
        std::string n = unbound_name(missing);
        Error("rego_unsafe_var_error", fmt::format("var {} is unsafe", n.empty() ? "?" : n),
              (*b)[i].loc);
        break;
      }
      return;
    }
  }
  *b = std::move(out);
}

void Compiler::CheckHead(Rule* r, std::set<int>& bound, Ctx& c) {
  std::vector<TermPtr> terms;
  if (r->head.key) terms.push_back(r->head.key);
  if (r->head.value) terms.push_back(r->head.value);
  for (size_t i = r->dynamic_from; i < r->head.ref.size(); ++i) terms.push_back(r->head.ref[i]);
  for (auto& t : terms) {
    VarSets v;
    Vars(*t, &v, false);
    for (const Term* ct : v.comprs) {
      std::set<int> inner = bound;
      CheckSafety(ct->body.get(), inner, c);
    }
    std::set<int> all = v.in;
    all.insert(v.pat.begin(), v.pat.end());
    for (int x : v.iter)
      if (!c.wildcards.count(x)) all.insert(x);
    for (int x : all)
      if (!bound.count(x)) {
        if (v.iter.count(x) && !v.in.count(x) && !v.pat.count(x)) continue;
        Error("rego_unsafe_var_error", fmt::format("var {} is unsafe", c.names[x]),
              t->loc.Known() ? t->loc : r->loc);
        return;
      }
  }
}

}  // namespace rego
