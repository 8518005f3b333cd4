#include "rego/eval.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

namespace rego {

namespace {
bool IsUnboundVar(const Term& t, const std::vector<Value>& slots) {
  return t.kind == TermKind::kVar && t.var_kind == VarKind::kLocal && !slots[size_t(t.slot)];
}
// A field of the object `v`; in a base document a number key names the
// string of its digits, as the document's keys are all strings.
const Value* FindField(const Value& v, const Value& key, bool data_doc) {
  const Value* c = v.Find(key);
  if (!c && data_doc && key.Is(Kind::kNumber)) c = v.Find(Value::Str(key.ToString()));
  return c;
}
std::string PrintArg(const Value& v) {
  if (!v) return "<undefined>";
  if (v.Is(Kind::kString)) return v.AsString();
  return v.ToString();
}
}  // namespace

Evaluator::Evaluator(const Policy& p, const EvalOptions& o) : p_(p), o_(o) {
  st_.input = o.input;
  st_.data = o.data ? o.data : Value::Object({});
  bctx_.deadline = o.deadline;
  bctx_.cancel = o.cancel;
  bctx_.strict = o.strict_builtin_errors;
  bctx_.host = &o.host;
  bctx_.now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  cache_.emplace_back();
}

bool Evaluator::Fail(base::Error e) {
  if (!err_) err_ = std::move(e);
  return false;
}

bool Evaluator::Fail(const char* code, std::string msg, const Location& loc) {
  return Fail(MakeError(code, std::move(msg), loc));
}

bool Evaluator::Tick() {
  if ((++ticks_ & 1023) != 0) return true;
  if (o_.cancel && o_.cancel->load(std::memory_order_relaxed))
    return Fail("eval_cancel_error", "caller cancelled query execution", {});
  if (o_.deadline != std::chrono::steady_clock::time_point::max() &&
      std::chrono::steady_clock::now() > o_.deadline)
    return Fail("eval_cancel_error", "context deadline exceeded", {});
  return true;
}

base::Status Evaluator::Run(const Body& body, int num_slots,
                            const std::vector<std::pair<std::string, int>>& vars,
                            const std::vector<std::string>& texts, std::vector<QueryResult>* out) {
  Frame f;
  f.slots.resize(size_t(num_slots));
  std::vector<Value> expr_values(body.size());
  // The query body is evaluated expression by expression so the value of
  // each one can be reported.
  std::function<bool(size_t)> step = [&](size_t i) -> bool {
    if (i == body.size()) {
      QueryResult r;
      for (const auto& [name, slot] : vars) r.bindings.emplace_back(name, f.slots[size_t(slot)]);
      size_t text = 0;
      for (size_t j = 0; j < body.size(); ++j) {
        if (body[j].generated) continue;
        r.expressions.push_back({text < texts.size() ? texts[text] : "", expr_values[j]});
        ++text;
      }
      out->push_back(std::move(r));
      return true;
    }
    const Expr& e = body[i];
    if (e.kind == ExprKind::kTerm && !e.negated && e.withs.empty()) {
      // A document asked for by reference is reported even when false.
      bool keep_false = e.term->kind != TermKind::kCall;
      return EvalTerm(*e.term, f, [&](const Value& v) {
        if (v.IsFalse() && !keep_false) return true;
        expr_values[i] = v;
        return step(i + 1);
      });
    }
    if (e.kind == ExprKind::kTerm && !e.negated && e.term->kind != TermKind::kCall) {
      top_expr_ = &e;
      return EvalExpr(e, f, [&] {
        expr_values[i] = top_value_;
        return step(i + 1);
      });
    }
    return EvalExpr(e, f, [&] {
      expr_values[i] = Value::Bool(true);
      return step(i + 1);
    });
  };
  step(0);
  if (err_) return base::Fail(*err_);
  return {};
}

bool Evaluator::EvalBody(const Body& b, size_t i, Frame& f, K k) {
  if (i == b.size()) return k();
  if (!Tick()) return false;
  return EvalExpr(b[i], f, [&] { return EvalBody(b, i + 1, f, k); });
}

bool Evaluator::EvalExpr(const Expr& e, Frame& f, K k) {
  if (!e.withs.empty()) return EvalWith(e, f, k);
  return EvalExprCore(e, f, k);
}

bool Evaluator::EvalExprCore(const Expr& e, Frame& f, K k) {
  if (e.negated) {
    bool found = false;
    Expr inner = e;  // shallow: shares terms
    inner.negated = false;
    inner.withs.clear();
    EvalExprCore(inner, f, [&] {
      found = true;
      return false;
    });
    if (err_) return false;
    return found ? true : k();
  }
  switch (e.kind) {
    case ExprKind::kSome:
      return k();
    case ExprKind::kTerm:
      if (&e == top_expr_)
        return EvalTerm(*e.term, f, [&](const Value& v) {
          top_value_ = v;
          return k();
        });
      if (e.term->kind == TermKind::kCall)
        return EvalCall(
            *e.term, f, [&](const Value& v) { return v.IsFalse() ? true : k(); },
            /*statement=*/true);
      return EvalTerm(*e.term, f, [&](const Value& v) { return v.IsFalse() ? true : k(); });
    case ExprKind::kSomeIn:
      return EvalTerm(*e.domain, f, [&](const Value& d) {
        auto each = [&](const Value& key, const Value& val) {
          return UnifyValue(*e.val, val, f,
                            [&] { return e.key ? UnifyValue(*e.key, key, f, k) : k(); });
        };
        switch (d.kind()) {
          case Kind::kArray: {
            const auto& items = d.Items();
            for (size_t i = 0; i < items.size(); ++i)
              if (!each(Value::Int(int64_t(i)), items[i])) return false;
            return true;
          }
          case Kind::kSet:
            for (const auto& x : d.Items())
              if (!each(x, x)) return false;
            return true;
          case Kind::kObject:
            for (const auto& [kk, vv] : d.Fields())
              if (!each(kk, vv)) return false;
            return true;
          default:
            return true;
        }
      });
    case ExprKind::kEvery:
      return EvalTerm(*e.domain, f, [&](const Value& d) {
        bool all = true;
        auto each = [&](const Value& key, const Value& val) {
          bool found = false;
          f.slots[size_t(e.val->slot)] = val;
          if (e.key) f.slots[size_t(e.key->slot)] = key;
          EvalBody(*e.body, 0, f, [&] {
            found = true;
            return false;
          });
          f.slots[size_t(e.val->slot)] = Value();
          if (e.key) f.slots[size_t(e.key->slot)] = Value();
          if (err_) return false;
          if (!found) all = false;
          return found;
        };
        switch (d.kind()) {
          case Kind::kArray: {
            const auto& items = d.Items();
            for (size_t i = 0; i < items.size() && all; ++i) each(Value::Int(int64_t(i)), items[i]);
            break;
          }
          case Kind::kSet:
            for (const auto& x : d.Items())
              if (all) each(x, x);
            break;
          case Kind::kObject:
            for (const auto& [kk, vv] : d.Fields())
              if (all) each(kk, vv);
            break;
          default:
            all = false;  // not a collection: undefined
        }
        if (err_) return false;
        return all ? k() : true;
      });
  }
  return true;
}

const RuleNode* Evaluator::FindFunc(const std::string& path) const { return p_.FindFunction(path); }

bool Evaluator::EvalWith(const Expr& e, Frame& f, K k) {
  State saved = st_;
  for (const auto& w : e.withs) {
    const Term& tgt = *w.target;
    // Function replacement: by another function, a built-in, or a value.
    std::string fname;
    std::vector<std::string> path;
    VarKind root = VarKind::kUnresolved;
    if (tgt.kind == TermKind::kVar) {
      root = tgt.var_kind;
      if (root == VarKind::kUnresolved) fname = tgt.name;
    } else if (tgt.kind == TermKind::kRef) {
      root = tgt.items[0]->var_kind;
      if (root == VarKind::kUnresolved) fname = tgt.items[0]->name;
      for (size_t i = 1; i < tgt.items.size(); ++i) {
        std::string s = tgt.items[i]->value.AsString();
        if (root == VarKind::kUnresolved) fname += "." + s;
        path.push_back(s);
      }
    }
    if (root == VarKind::kData) {
      std::string full = RefString([&] {
        std::vector<std::string> p{"data"};
        p.insert(p.end(), path.begin(), path.end());
        return p;
      }());
      const RuleNode* fn = FindFunc(full);
      if (fn && fn->kind == RuleKind::kFunction) fname = full;
    }
    if (!fname.empty()) {
      Mock m;
      const Term& val = *w.value;
      std::string vname;
      if (val.kind == TermKind::kRef && val.items[0]->var_kind == VarKind::kData) {
        std::vector<std::string> vp{"data"};
        for (size_t i = 1; i < val.items.size(); ++i) vp.push_back(val.items[i]->value.AsString());
        const RuleNode* fn = FindFunc(RefString(vp));
        if (fn && fn->kind == RuleKind::kFunction) m.func_path = fn->path_text;
      } else if ((val.kind == TermKind::kVar && val.var_kind == VarKind::kUnresolved) ||
                 (val.kind == TermKind::kRef && val.items[0]->var_kind == VarKind::kUnresolved)) {
        if (auto b = p_.FindBuiltin(TermString(val))) m.builtin = b.get();
      }
      if (m.func_path.empty() && !m.builtin) {
        Value v;
        EvalTerm(val, f, [&](const Value& x) {
          v = x;
          return false;
        });
        if (err_) return false;
        if (!v) {
          st_ = std::move(saved);
          return true;
        }
        m.value = v;
      }
      st_.mocks[fname] = std::move(m);
      continue;
    }
    Value v;
    EvalTerm(*w.value, f, [&](const Value& x) {
      v = x;
      return false;
    });
    if (err_) return false;
    if (!v) {
      st_ = std::move(saved);
      return true;
    }
    // Replace the document at the path, building objects along the way.
    std::function<Value(const Value&, size_t)> put = [&](const Value& cur, size_t i) -> Value {
      if (i == path.size()) return v;
      std::vector<Field> fields = CopyOf(cur.Fields());
      Value key = Value::Str(path[i]);
      Value child = cur.Is(Kind::kObject) ? cur.Get(key) : Value();
      Value nv = put(child, i + 1);
      bool found = false;
      for (auto& fl : fields)
        if (fl.first == key) fl.second = nv, found = true;
      if (!found) fields.emplace_back(key, nv);
      return Value::Object(std::move(fields));
    };
    if (root == VarKind::kInput) {
      st_.input = put(st_.input, 0);
    } else if (root == VarKind::kData) {
      std::vector<std::string> full{"data"};
      full.insert(full.end(), path.begin(), path.end());
      // Paths that reach rules are overridden; plain base data is replaced.
      const RuleNode* n = &p_.Root();
      bool virt = false;
      for (const auto& s : path) {
        auto it = n->children.find(s);
        if (it == n->children.end()) break;
        n = it->second.get();
        if (n->HasRules()) virt = true;
      }
      if (virt || n != &p_.Root()) st_.overrides.push_back({full, v});
      st_.data = put(st_.data, 0);
    }
  }
  cache_.emplace_back();
  State inner_saved;
  bool r = EvalExprCore(e, f, [&] {
    State inner = std::move(st_);
    st_ = saved;
    auto cache = std::move(cache_.back());
    cache_.pop_back();
    bool rr = k();
    cache_.push_back(std::move(cache));
    st_ = std::move(inner);
    return rr;
  });
  cache_.pop_back();
  st_ = std::move(saved);
  return r;
}

bool Evaluator::EvalItems(const std::vector<TermPtr>& items, size_t i, size_t end,
                          std::vector<Value>& acc, Frame& f,
                          FunctionRef<bool(std::vector<Value>&)> k) {
  if (i == end) return k(acc);
  return EvalTerm(*items[i], f, [&](const Value& v) {
    acc.push_back(v);
    bool r = EvalItems(items, i + 1, end, acc, f, k);
    acc.pop_back();
    return r;
  });
}

bool Evaluator::EvalTerm(const Term& t, Frame& f, KV k) {
  if (t.ground) return k(t.value);
  switch (t.kind) {
    case TermKind::kScalar:
      return k(t.value);
    case TermKind::kVar:
      if (t.var_kind == VarKind::kLocal) {
        const Value& v = f.slots[size_t(t.slot)];
        return v ? k(v) : true;
      }
      if (t.var_kind == VarKind::kInput) return st_.input ? k(st_.input) : true;
      if (t.var_kind == VarKind::kData) {
        Value v = NodeValue(&p_.Root(), st_.data);
        if (err_) return false;
        return k(v);
      }
      return true;
    case TermKind::kRef:
      return EvalRef(t, f, k);
    case TermKind::kCall:
      return EvalCall(t, f, k);
    case TermKind::kArray: {
      std::vector<Value> acc;
      acc.reserve(t.items.size());
      return EvalItems(t.items, 0, t.items.size(), acc, f,
                       [&](std::vector<Value>& vs) { return k(Value::Array(vs)); });
    }
    case TermKind::kSet: {
      std::vector<Value> acc;
      return EvalItems(t.items, 0, t.items.size(), acc, f,
                       [&](std::vector<Value>& vs) { return k(Value::Set(vs)); });
    }
    case TermKind::kObject: {
      std::vector<Value> acc;
      return EvalItems(t.items, 0, t.items.size(), acc, f, [&](std::vector<Value>& vs) {
        std::vector<Field> fields;
        fields.reserve(vs.size() / 2);
        for (size_t i = 0; i + 1 < vs.size(); i += 2) fields.emplace_back(vs[i], vs[i + 1]);
        return k(Value::Object(std::move(fields)));
      });
    }
    case TermKind::kArrayCompr:
    case TermKind::kSetCompr: {
      std::vector<Value> items;
      EvalBody(*t.body, 0, f, [&] {
        return EvalTerm(*t.val, f, [&](const Value& v) {
          items.push_back(v);
          return true;
        });
      });
      if (err_) return false;
      return k(t.kind == TermKind::kArrayCompr ? Value::Array(std::move(items))
                                               : Value::Set(std::move(items)));
    }
    case TermKind::kObjectCompr: {
      std::vector<Field> fields;
      bool conflict = false;
      EvalBody(*t.body, 0, f, [&] {
        return EvalTerm(*t.key, f, [&](const Value& kv) {
          return EvalTerm(*t.val, f, [&](const Value& vv) {
            for (const auto& fl : fields)
              if (fl.first == kv) {
                if (!(fl.second == vv)) {
                  conflict = true;
                  return Fail("eval_conflict_error", "object keys must be unique", t.loc);
                }
                return true;
              }
            fields.emplace_back(kv, vv);
            return true;
          });
        });
      });
      if (err_ || conflict) return false;
      return k(Value::Object(std::move(fields)));
    }
    case TermKind::kTemplate: {
      std::vector<Value> acc;
      return EvalItems(t.items, 0, t.items.size(), acc, f, [&](std::vector<Value>& vs) {
        std::string s;
        for (const auto& v : vs) s += PrintArg(v);
        return k(Value::Str(std::move(s)));
      });
    }
  }
  return true;
}

bool Evaluator::IsPattern(const Term& t, const Frame& f) const {
  switch (t.kind) {
    case TermKind::kVar:
      return t.var_kind == VarKind::kLocal && !f.slots[size_t(t.slot)];
    case TermKind::kArray:
      for (const auto& i : t.items)
        if (IsPattern(*i, f)) return true;
      return false;
    case TermKind::kObject:
      for (size_t i = 1; i < t.items.size(); i += 2)
        if (IsPattern(*t.items[i], f)) return true;
      return false;
    default:
      return false;
  }
}

bool Evaluator::Unify(const Term& a, const Term& b, Frame& f, K k) {
  if (IsUnboundVar(a, f.slots))
    return EvalTerm(b, f, [&](const Value& v) { return UnifyValue(a, v, f, k); });
  if (IsUnboundVar(b, f.slots))
    return EvalTerm(a, f, [&](const Value& v) { return UnifyValue(b, v, f, k); });
  if (a.kind == TermKind::kArray && b.kind == TermKind::kArray && IsPattern(a, f) &&
      IsPattern(b, f)) {
    if (a.items.size() != b.items.size()) return true;
    std::function<bool(size_t)> go = [&](size_t i) -> bool {
      if (i == a.items.size()) return k();
      return Unify(*a.items[i], *b.items[i], f, [&] { return go(i + 1); });
    };
    return go(0);
  }
  if (IsPattern(a, f))
    return EvalTerm(b, f, [&](const Value& v) { return UnifyValue(a, v, f, k); });
  return EvalTerm(a, f, [&](const Value& v) { return UnifyValue(b, v, f, k); });
}

bool Evaluator::UnifyItems(const std::vector<TermPtr>& ts, std::span<const Value> vs, size_t i,
                           Frame& f, K k) {
  if (i == ts.size()) return k();
  return UnifyValue(*ts[i], vs[i], f, [&] { return UnifyItems(ts, vs, i + 1, f, k); });
}

bool Evaluator::UnifyObject(const Term& t, const Value& v, size_t i, Frame& f, K k) {
  if (i >= t.items.size()) return k();
  return EvalTerm(*t.items[i], f, [&](const Value& key) {
    const Value* fv = v.Find(key);
    if (!fv) return true;
    return UnifyValue(*t.items[i + 1], *fv, f, [&] { return UnifyObject(t, v, i + 2, f, k); });
  });
}

bool Evaluator::UnifyValue(const Term& t, const Value& v, Frame& f, K k) {
  switch (t.kind) {
    case TermKind::kVar:
      if (t.var_kind == VarKind::kLocal) {
        Value& slot = f.slots[size_t(t.slot)];
        if (slot) return slot == v ? k() : true;
        slot = v;
        bool r = k();
        f.slots[size_t(t.slot)] = Value();
        return r;
      }
      break;
    case TermKind::kScalar:
      return t.value == v ? k() : true;
    case TermKind::kArray:
      if (t.ground) return t.value == v ? k() : true;
      if (!v.Is(Kind::kArray) || v.Items().size() != t.items.size()) return true;
      return UnifyItems(t.items, v.Items(), 0, f, k);
    case TermKind::kObject:
      if (t.ground) return t.value == v ? k() : true;
      if (!v.Is(Kind::kObject) || v.Fields().size() * 2 != t.items.size()) return true;
      return UnifyObject(t, v, 0, f, k);
    default:
      break;
  }
  return EvalTerm(t, f, [&](const Value& x) { return x == v ? k() : true; });
}

bool Evaluator::EvalRef(const Term& ref, Frame& f, KV k) {
  const Term& head = *ref.items[0];
  if (head.kind == TermKind::kVar) {
    switch (head.var_kind) {
      case VarKind::kLocal: {
        const Value& v = f.slots[size_t(head.slot)];
        if (!v) return true;
        return WalkValue(v, ref, 1, f, k);
      }
      case VarKind::kInput:
        if (!st_.input) return true;
        return WalkValue(st_.input, ref, 1, f, k);
      case VarKind::kData:
        return EvalData(&p_.Root(), st_.data, ref, 1, f, k);
      default:
        return true;
    }
  }
  return EvalTerm(head, f, [&](const Value& v) { return WalkValue(v, ref, 1, f, k); });
}

bool Evaluator::WalkValue(const Value& v, const Term& ref, size_t i, Frame& f, KV k,
                          bool data_doc) {
  if (i == ref.items.size()) return k(v);
  const Term& key = *ref.items[i];
  if (IsPattern(key, f)) {
    switch (v.kind()) {
      case Kind::kArray: {
        const auto& items = v.Items();
        // A big document's items lie apart: ask for the next ones early.
        constexpr size_t kAhead = 4;
        for (size_t j = 0; j < std::min(items.size(), kAhead); ++j)
          __builtin_prefetch(items[j].Identity());
        for (size_t j = 0; j < items.size(); ++j) {
          if (j + kAhead < items.size()) __builtin_prefetch(items[j + kAhead].Identity());
          const Value elem = items[j];
          if (!UnifyValue(key, Value::Int(int64_t(j)), f,
                          [&] { return WalkValue(elem, ref, i + 1, f, k, data_doc); }))
            return false;
        }
        return true;
      }
      case Kind::kObject:
        for (const auto& [kk, vv] : v.Fields())
          if (!UnifyValue(key, kk, f, [&] { return WalkValue(vv, ref, i + 1, f, k, data_doc); }))
            return false;
        return true;
      case Kind::kSet:
        for (const auto& x : v.Items())
          if (!UnifyValue(key, x, f, [&] { return WalkValue(x, ref, i + 1, f, k, data_doc); }))
            return false;
        return true;
      default:
        return true;
    }
  }
  if (key.kind == TermKind::kScalar ||
      (key.kind == TermKind::kVar && key.var_kind == VarKind::kLocal)) {
    const Value& kv = key.kind == TermKind::kScalar ? key.value : f.slots[size_t(key.slot)];
    if (v.Is(Kind::kObject)) {
      const Value* c = FindField(v, kv, data_doc);
      return c ? WalkValue(*c, ref, i + 1, f, k, data_doc) : true;
    }
    Value c = v.Get(kv);
    return c ? WalkValue(c, ref, i + 1, f, k, data_doc) : true;
  }
  return EvalTerm(key, f, [&](const Value& kv) {
    if (v.Is(Kind::kObject)) {
      const Value* c = FindField(v, kv, data_doc);
      return c ? WalkValue(*c, ref, i + 1, f, k, data_doc) : true;
    }
    Value c = v.Get(kv);
    return c ? WalkValue(c, ref, i + 1, f, k, data_doc) : true;
  });
}

const Evaluator::Override* Evaluator::FindOverride(const std::vector<std::string>& path) const {
  for (auto it = st_.overrides.rbegin(); it != st_.overrides.rend(); ++it)
    if (it->path == path) return &*it;
  return nullptr;
}

bool Evaluator::EvalData(const RuleNode* n, const Value& base, const Term& ref, size_t i, Frame& f,
                         KV k) {
  if (!st_.overrides.empty())
    if (const Override* o = FindOverride(n->path)) return WalkValue(o->value, ref, i, f, k);
  if (n->HasRules() || i == ref.items.size()) {
    if (n->kind == RuleKind::kFunction && n->HasRules()) return true;
    // A base document at a rule's path is what the path holds.
    if (n->HasRules() && base) return WalkValue(base, ref, i, f, k, true);
    Value v = NodeValue(n, base);
    if (err_) return false;
    return v ? WalkValue(v, ref, i, f, k) : true;
  }
  const Term& key = *ref.items[i];
  auto child_step = [&](const Value& kv) -> bool {
    const Value* field = base.Is(Kind::kObject) ? FindField(base, kv, true) : nullptr;
    Value child_base = field ? *field : Value();
    if (kv.Is(Kind::kString)) {
      auto it = n->children.find(kv.AsString());
      if (it != n->children.end()) return EvalData(it->second.get(), child_base, ref, i + 1, f, k);
    }
    return child_base ? WalkValue(child_base, ref, i + 1, f, k, true) : true;
  };
  if (IsPattern(key, f)) {
    std::vector<Value> keys;
    for (const auto& [name, c] : n->children) keys.push_back(Value::Str(name));
    if (base.Is(Kind::kObject))
      for (const auto& [kk, vv] : base.Fields()) keys.push_back(kk);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& kv : keys)
      if (!UnifyValue(key, kv, f, [&] { return child_step(kv); })) return false;
    return true;
  }
  return EvalTerm(key, f, child_step);
}

Value Evaluator::NodeValue(const RuleNode* n, const Value& base) {
  if (!st_.overrides.empty())
    if (const Override* o = FindOverride(n->path)) return o->value;
  Value rv;
  if (n->HasRules()) {
    if (n->kind == RuleKind::kFunction) return {};
    if (base) return base;
    rv = RuleValue(n);
    if (err_) return {};
    if (n->children.empty()) return rv;
  }
  std::vector<Field> fields;
  if (rv.Is(Kind::kObject))
    fields = CopyOf(rv.Fields());
  else if (!rv && base.Is(Kind::kObject))
    fields = CopyOf(base.Fields());
  else if (rv)
    return rv;
  for (const auto& [name, c] : n->children) {
    Value key = Value::Str(name);
    Value cb = base.Is(Kind::kObject) ? base.Get(key) : Value();
    Value cv = NodeValue(c.get(), cb);
    if (err_) return {};
    if (!cv) continue;
    bool found = false;
    for (auto& fl : fields)
      if (fl.first == key) {
        if (rv && !(fl.second == cv)) {
          Fail("eval_conflict_error", "object keys must be unique", {});
          return {};
        }
        fl.second = cv, found = true;
      }
    if (!found) fields.emplace_back(key, cv);
  }
  if (n->HasRules() && !rv && fields.empty()) return {};
  return Value::Object(std::move(fields));
}

bool Evaluator::EvalChain(const Rule* r, FunctionRef<bool(const Rule*, Frame&)> k,
                          bool* produced_value) {
  for (const Rule* x = r; x; x = x->else_rule.get()) {
    bool produced = false;
    if (produced_value) *produced_value = false;
    Frame fr;
    fr.slots.resize(size_t(x->num_slots));
    bool cont = EvalBody(x->body, 0, fr, [&] {
      produced = true;
      return k(x, fr);
    });
    if (err_) return false;
    // A body that holds with an undefined value passes on to its else.
    if (produced_value ? *produced_value : produced) return cont;
  }
  return true;
}

namespace {
// Whether every rule of the node has one constant value, the same for all,
// and no else: the first result is then the document's value, and the
// rules after it need not run (nor raise their errors), as the reference
// engine stops there.
bool OneConstantValue(const RuleNode* n) {
  const Value* first = nullptr;
  for (const auto& r : n->rules) {
    if (r->else_rule || !r->head.value || !r->head.value->ground) return false;
    if (first && !(*first == r->head.value->value)) return false;
    first = &r->head.value->value;
  }
  return true;
}

// Inserts keys[i..] -> v into a nested object, reporting conflicts.
bool PutPath(std::vector<Field>& fields, const std::vector<Value>& keys, size_t i, const Value& v) {
  const Value& key = keys[i];
  for (auto& fl : fields) {
    if (!(fl.first == key)) continue;
    if (i + 1 == keys.size()) return fl.second == v;
    if (!fl.second.Is(Kind::kObject)) return false;
    std::vector<Field> sub = CopyOf(fl.second.Fields());
    if (!PutPath(sub, keys, i + 1, v)) return false;
    fl.second = Value::Object(std::move(sub));
    return true;
  }
  if (i + 1 == keys.size()) {
    fields.emplace_back(key, v);
    return true;
  }
  std::vector<Field> sub;
  PutPath(sub, keys, i + 1, v);
  fields.emplace_back(key, Value::Object(std::move(sub)));
  return true;
}
// Whether `fields` hold a member at `keys`.
bool HasPath(const std::vector<Field>& fields, const std::vector<Value>& keys) {
  std::span<const Field> at(fields);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it =
        std::find_if(at.begin(), at.end(), [&](const Field& f) { return f.first == keys[i]; });
    if (it == at.end()) return false;
    if (i + 1 == keys.size()) return true;
    if (!it->second.Is(Kind::kObject)) return false;
    at = it->second.Fields();
  }
  return false;
}
}  // namespace

Value Evaluator::RuleValue(const RuleNode* n) {
  auto& cache = cache_.back();
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  if (std::find(in_progress_.begin(), in_progress_.end(), n) != in_progress_.end()) {
    Fail("rego_recursion_error", fmt::format("rule {} is recursive", n->path_text), {});
    return {};
  }
  in_progress_.push_back(n);
  Value result;
  switch (n->kind) {
    case RuleKind::kComplete: {
      bool stop_at_first = OneConstantValue(n);
      for (const auto& r : n->rules) {
        if (stop_at_first && result) break;
        bool ground = r->head.value->ground && !r->else_rule;
        bool got = false;
        EvalChain(
            r.get(),
            [&](const Rule* x, Frame& fr) {
              return EvalTerm(*x->head.value, fr, [&](const Value& v) {
                got = true;
                if (!result) {
                  result = v;
                } else if (!(result == v)) {
                  return Fail("eval_conflict_error",
                              fmt::format("rule {} produced conflicting values", n->path_text),
                              x->loc);
                }
                return !ground;
              });
            },
            &got);
        if (err_) break;
      }
      break;
    }
    case RuleKind::kPartialSet: {
      std::vector<Value> items;
      for (const auto& r : n->rules) {
        EvalChain(r.get(), [&](const Rule* x, Frame& fr) {
          return EvalTerm(*x->head.key, fr, [&](const Value& v) {
            items.push_back(v);
            return true;
          });
        });
        if (err_) break;
      }
      result = Value::Set(std::move(items));
      break;
    }
    case RuleKind::kPartialObject: {
      std::vector<Field> fields;
      // Members of multi-value rules, by key path: each path's set is put
      // into the object once all rules have run.
      std::map<std::vector<Value>, std::vector<Value>> members;
      for (const auto& r : n->rules) {
        EvalChain(r.get(), [&](const Rule* x, Frame& fr) {
          std::vector<Value> keys;
          std::vector<TermPtr> tail(x->head.ref.begin() + long(x->dynamic_from), x->head.ref.end());
          return EvalItems(tail, 0, tail.size(), keys, fr, [&](std::vector<Value>& ks) {
            if (x->multi_value)
              return EvalTerm(*x->head.key, fr, [&](const Value& v) {
                members[ks].push_back(v);
                return true;
              });
            return EvalTerm(*x->head.value, fr, [&](const Value& v) {
              if (!PutPath(fields, ks, 0, v))
                return Fail("eval_conflict_error",
                            tail.size() > 1 || ks.size() > 1
                                ? fmt::format("rule {} produced conflicting values", n->path_text)
                                : std::string("object keys must be unique"),
                            x->loc);
              return true;
            });
          });
        });
        if (err_) break;
      }
      for (auto& [ks, items] : members) {
        if (err_) break;
        if (!PutPath(fields, ks, 0, Value::Set(std::move(items))))
          Fail("eval_conflict_error",
               fmt::format("rule {} produced conflicting values", n->path_text), n->rules[0]->loc);
      }
      // A member's default, where no rule gave that member.
      for (const auto& d : n->keyed_defaults) {
        if (err_) break;
        std::vector<Value> ks;
        for (size_t j = d->dynamic_from; j < d->head.ref.size(); ++j)
          ks.push_back(d->head.ref[j]->value);
        if (HasPath(fields, ks)) continue;
        Frame fr;
        fr.slots.resize(size_t(d->num_slots));
        EvalTerm(*d->head.value, fr, [&](const Value& v) {
          PutPath(fields, ks, 0, v);
          return false;
        });
      }
      result = Value::Object(std::move(fields));
      break;
    }
    case RuleKind::kFunction:
      break;
  }
  if (!err_ && !result && n->default_rule) {
    Frame fr;
    fr.slots.resize(size_t(n->default_rule->num_slots));
    EvalTerm(*n->default_rule->head.value, fr, [&](const Value& v) {
      result = v;
      return false;
    });
  }
  in_progress_.pop_back();
  if (err_) return {};
  cache_.back()[n] = result;
  return result;
}

bool Evaluator::EvalPrint(const Term& t, Frame& f) {
  std::string line;
  for (size_t i = 0; i < t.items.size(); ++i) {
    std::vector<Value> vals;
    EvalTerm(*t.items[i], f, [&](const Value& v) {
      vals.push_back(v);
      return true;
    });
    if (err_) return false;
    if (i) line += " ";
    if (vals.empty())
      line += "<undefined>";
    else
      line += PrintArg(vals[0]);
  }
  if (o_.print_hook) o_.print_hook(line);
  return true;
}

bool Evaluator::Walk(const Value& v, std::vector<Value>& path, KV k) {
  if (!k(Value::Array({Value::Array(path), v}))) return false;
  auto child = [&](const Value& key, const Value& c) {
    path.push_back(key);
    bool r = Walk(c, path, k);
    path.pop_back();
    return r;
  };
  switch (v.kind()) {
    case Kind::kArray:
      for (size_t i = 0; i < v.Items().size(); ++i)
        if (!child(Value::Int(int64_t(i)), v.Items()[i])) return false;
      break;
    case Kind::kSet:
      for (const auto& x : v.Items())
        if (!child(x, x)) return false;
      break;
    case Kind::kObject:
      for (const auto& [kk, vv] : v.Fields())
        if (!child(kk, vv)) return false;
      break;
    default:
      break;
  }
  return true;
}

bool Evaluator::CallBuiltin(const Builtin* b, const Term& t, std::vector<Value>& args, KV k,
                            bool result_used) {
  if (b->decl.name == "walk") {
    std::vector<Value> path;
    return Walk(args[0], path, k);
  }
  bctx_.result_used = result_used;
  auto res = b->fn(bctx_, args);
  bctx_.result_used = true;
  if (!res) {
    const BuiltinFailure* bf = base::As<BuiltinFailure>(res.error());
    std::string msg = b->decl.name + ": " + res.error().Message();
    if (FirstRegoError(res.error())) return Fail(res.error());
    // Without strict errors a failing built-in is just undefined.
    if (!bctx_.strict) return true;
    if (bf && bf->type_error) return Fail("eval_type_error", msg, t.loc);
    return Fail("eval_builtin_error", msg, t.loc);
  }
  if (!*res) return true;
  return k(*res);
}

bool Evaluator::CallFunction(const RuleNode* n, const Term& t, const std::vector<Value>& args,
                             KV k) {
  Value result;
  if (std::count(in_progress_.begin(), in_progress_.end(), n) > 64)
    return Fail("rego_recursion_error", fmt::format("function {} is recursive", n->path_text),
                t.loc);
  in_progress_.push_back(n);
  bool stop_at_first = OneConstantValue(n);
  for (const auto& r : n->rules) {
    if (stop_at_first && result) break;
    for (const Rule* x = r.get(); x; x = x->else_rule.get()) {
      bool produced = false;
      Frame fr;
      fr.slots.resize(size_t(x->num_slots));
      if (x->head.args.size() != args.size()) break;
      UnifyItems(x->head.args, args, 0, fr, [&] {
        return EvalBody(x->body, 0, fr, [&] {
          return EvalTerm(*x->head.value, fr, [&](const Value& v) {
            produced = true;
            if (!result) {
              result = v;
            } else if (!(result == v)) {
              return Fail("eval_conflict_error",
                          fmt::format("function {} produced conflicting values for the same inputs",
                                      n->path_text),
                          x->loc);
            }
            // A constant value is known at the first solution: the body's
            // search stops there, as a rule's does.
            return !x->head.value->ground;
          });
        });
      });
      if (err_ || produced) break;
    }
    if (err_) break;
  }
  in_progress_.pop_back();
  if (err_) return false;
  if (!result && n->default_rule) {
    Frame fr;
    fr.slots.resize(size_t(n->default_rule->num_slots));
    EvalTerm(*n->default_rule->head.value, fr, [&](const Value& v) {
      result = v;
      return false;
    });
  }
  return result ? k(result) : true;
}

bool Evaluator::EvalCall(const Term& t, Frame& f, KV k, bool statement) {
  const Builtin* b = t.builtin;
  if (b) {
    const std::string& name = b->decl.name;
    if (name == "eq" || name == "assign") {
      return Unify(*t.items[0], *t.items[1], f, [&] { return k(Value::Bool(true)); });
    }
    if (name == "print" || name == "internal.print") {
      if (!EvalPrint(t, f)) return false;
      return k(Value::Bool(true));
    }
  }
  const std::string& key = b ? b->decl.name : t.func_path;
  // A copy: the mocks change while a replacement runs.
  std::optional<Mock> mock_copy;
  const Mock* mock = nullptr;
  if (!st_.mocks.empty()) {
    auto it = st_.mocks.find(key);
    if (it != st_.mocks.end()) mock = &mock_copy.emplace(it->second);
  }
  const RuleNode* fn = nullptr;
  int arity;
  if (mock && mock->builtin) b = mock->builtin;
  if (mock && !mock->func_path.empty()) {
    fn = FindFunc(mock->func_path);
    b = nullptr;
  } else if (!b && !mock) {
    fn = FindFunc(t.func_path);
    if (!fn) return true;
  }
  if (fn)
    arity = fn->arity;
  else if (b)
    arity = b->decl.variadic ? int(t.items.size()) : int(b->decl.args.size());
  else
    arity = t.builtin
                ? int(t.builtin->decl.args.size())
                : (FindFunc(t.func_path) ? FindFunc(t.func_path)->arity : int(t.items.size()));
  size_t n = t.items.size();
  bool has_out = int(n) == arity + 1;
  size_t inputs = has_out ? n - 1 : n;
  std::vector<Value> acc;
  acc.reserve(inputs);
  return EvalItems(t.items, 0, inputs, acc, f, [&](std::vector<Value>& args) {
    auto out = [&](const Value& res) {
      if (has_out) return UnifyValue(*t.items[n - 1], res, f, [&] { return k(Value::Bool(true)); });
      return k(res);
    };
    if (mock && !mock->builtin && mock->func_path.empty()) return out(mock->value);
    if (mock) {
      // Inside its replacement the mocked name means the original again,
      // and so does every other built-in: one mock never calls another.
      std::map<std::string, Mock> saved_mocks = st_.mocks;
      st_.mocks.erase(key);
      if (b || t.builtin)
        std::erase_if(st_.mocks, [](const auto& m) { return m.first.rfind("data.", 0) != 0; });
      cache_.emplace_back();
      bool r;
      if (fn) {
        r = CallFunction(fn, t, args, out);
      } else {
        std::vector<Value> copy = args;
        r = CallBuiltin(b, t, copy, out, !statement || has_out);
      }
      cache_.pop_back();
      st_.mocks = std::move(saved_mocks);
      return r;
    }
    if (fn) return CallFunction(fn, t, args, out);
    std::vector<Value> copy = args;
    return CallBuiltin(b, t, copy, out, !statement || has_out);
  });
}

}  // namespace rego
