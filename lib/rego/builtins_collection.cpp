// Arrays, sets, objects and JSON document surgery.
#include <algorithm>
#include <functional>

#include "rego/builtins_impl.h"
#include "rego/json.h"

namespace rego {

namespace {

std::vector<Value> KeysOf(const Value& v) {
  // Keys given as an array, set or object (its keys).
  if (v.Is(Kind::kObject)) {
    std::vector<Value> out;
    for (const auto& [k, x] : v.Fields()) out.push_back(k);
    return out;
  }
  return CopyOf(v.Items());
}

Value Merge(const Value& a, const Value& b) {
  if (!a.Is(Kind::kObject) || !b.Is(Kind::kObject)) return b;
  std::vector<Field> out = CopyOf(a.Fields());
  for (const auto& [k, v] : b.Fields()) {
    bool found = false;
    for (auto& f : out)
      if (f.first == k) {
        f.second = Merge(f.second, v);
        found = true;
      }
    if (!found) out.emplace_back(k, v);
  }
  return Value::Object(std::move(out));
}

// Splits "a/b/c" (or an array of parts) into path segments.
std::optional<std::vector<Value>> ParsePath(const Value& p) {
  if (p.Is(Kind::kArray)) return CopyOf(p.Items());
  if (!p.Is(Kind::kString)) return std::nullopt;
  std::string s = p.AsString();
  std::vector<Value> out;
  if (s.empty()) return out;
  // Every leading slash goes, so "/" is the one segment "" (the member
  // named by the empty string), not the whole document.
  size_t start = s.find_first_not_of('/');
  if (start == std::string::npos) start = s.size();
  while (true) {
    size_t slash = s.find('/', start);
    std::string part =
        s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // JSON pointer escapes.
    std::string dec;
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '~' && i + 1 < part.size() && part[i + 1] == '1')
        dec += '/', ++i;
      else if (part[i] == '~' && i + 1 < part.size() && part[i + 1] == '0')
        dec += '~', ++i;
      else
        dec += part[i];
    }
    out.push_back(Value::Str(dec));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

struct PathTree {
  std::map<Value, PathTree> kids;
  bool leaf = false;
};

void AddPath(PathTree& t, const std::vector<Value>& p, size_t i) {
  if (i == p.size()) {
    t.leaf = true;
    return;
  }
  AddPath(t.kids[p[i]], p, i + 1);
}

Value Filter(const Value& v, const PathTree& t) {
  if (t.leaf) return v;
  if (v.Is(Kind::kObject)) {
    std::vector<Field> out;
    for (const auto& [k, x] : v.Fields()) {
      auto it = t.kids.find(k);
      if (it == t.kids.end()) continue;
      Value fx = Filter(x, it->second);
      if (fx) out.emplace_back(k, fx);
    }
    return Value::SortedObject(std::move(out));
  }
  if (v.Is(Kind::kArray)) {
    std::vector<Value> out;
    // An item is named by its index written as a string, as a path text
    // gives it; the number 1 in a path of parts names none.
    for (size_t i = 0; i < v.Items().size(); ++i) {
      auto it = t.kids.find(Value::Str(std::to_string(i)));
      if (it == t.kids.end()) continue;
      Value fx = Filter(v.Items()[i], it->second);
      if (fx) out.push_back(fx);
    }
    return Value::Array(std::move(out));
  }
  if (v.Is(Kind::kSet)) {
    std::vector<Value> out;
    for (const auto& x : v.Items()) {
      auto it = t.kids.find(x);
      if (it == t.kids.end()) continue;
      Value fx = Filter(x, it->second);
      if (fx) out.push_back(fx);
    }
    return Value::Set(std::move(out));
  }
  // A path running on past a scalar keeps the scalar.
  return v;
}

Value Remove(const Value& v, const PathTree& t) {
  if (t.leaf) return {};
  if (v.Is(Kind::kObject)) {
    std::vector<Field> out;
    for (const auto& [k, x] : v.Fields()) {
      auto it = t.kids.find(k);
      if (it == t.kids.end()) {
        out.emplace_back(k, x);
        continue;
      }
      Value rx = Remove(x, it->second);
      if (rx) out.emplace_back(k, rx);
    }
    return Value::SortedObject(std::move(out));
  }
  if (v.Is(Kind::kArray)) {
    std::vector<Value> out;
    for (size_t i = 0; i < v.Items().size(); ++i) {
      auto it = t.kids.find(Value::Str(std::to_string(i)));
      if (it == t.kids.end()) it = t.kids.find(Value::Int(int64_t(i)));
      if (it == t.kids.end()) {
        out.push_back(v.Items()[i]);
        continue;
      }
      Value rx = Remove(v.Items()[i], it->second);
      if (rx) out.push_back(rx);
    }
    return Value::Array(std::move(out));
  }
  if (v.Is(Kind::kSet)) {
    std::vector<Value> out;
    for (const auto& x : v.Items()) {
      auto it = t.kids.find(x);
      if (it == t.kids.end()) {
        out.push_back(x);
        continue;
      }
      Value rx = Remove(x, it->second);
      if (rx) out.push_back(rx);
    }
    return Value::Set(std::move(out));
  }
  return v;
}

base::Result<PathTree> PathsArg(const Value& p, int pos) {
  PathTree t;
  if (!p.Is(Kind::kArray) && !p.Is(Kind::kSet))
    return base::Fail(OperandTypeError(pos, p, "one of {set, array}"));
  for (const auto& x : p.Items()) {
    auto path = ParsePath(x);
    if (!path)
      return base::Fail(
          TypeError(fmt::format("operand {} must be one of {{set, array}} containing string paths "
                                "or array of path segments but got {}",
                                pos, TypeNameOf(x))));
    AddPath(t, *path, 0);
  }
  return t;
}

// An array index of a JSON pointer: "0" or digits without a leading zero,
// nothing else ("01", "1e0" and "+1" name no element).
std::optional<size_t> ArrayIndex(const Value& key) {
  if (key.Is(Kind::kNumber)) {
    auto n = key.AsNumber().AsInt64();
    return n && *n >= 0 ? std::optional<size_t>(size_t(*n)) : std::nullopt;
  }
  if (!key.Is(Kind::kString)) return std::nullopt;
  const std::string& s = key.AsString();
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  return n;
}

// JSON patch helpers over immutable values.
std::optional<Value> PatchAt(
    const Value& doc, const std::vector<Value>& path, size_t i,
    const std::function<std::optional<Value>(const Value& parent, const Value& key)>& leaf) {
  if (i + 1 == path.size()) return leaf(doc, path[i]);
  const Value& key = path[i];
  if (doc.Is(Kind::kObject)) {
    const Value* child = doc.Find(key);
    if (!child) return std::nullopt;
    auto nc = PatchAt(*child, path, i + 1, leaf);
    if (!nc) return std::nullopt;
    std::vector<Field> f = CopyOf(doc.Fields());
    for (auto& x : f)
      if (x.first == key) x.second = *nc;
    return Value::SortedObject(std::move(f));
  }
  if (doc.Is(Kind::kArray)) {
    auto idx = ArrayIndex(key);
    if (!idx || *idx >= doc.Items().size()) return std::nullopt;
    size_t n = *idx;
    auto nc = PatchAt(doc.Items()[n], path, i + 1, leaf);
    if (!nc) return std::nullopt;
    std::vector<Value> items = CopyOf(doc.Items());
    items[n] = *nc;
    return Value::Array(std::move(items));
  }
  return std::nullopt;
}

std::optional<Value> GetAt(const Value& doc, const std::vector<Value>& path) {
  Value cur = doc;
  for (const auto& k : path) {
    if (cur.Is(Kind::kArray)) {
      auto idx = ArrayIndex(k);
      if (!idx) return std::nullopt;
      cur = cur.Get(Value::Int(int64_t(*idx)));
    } else {
      cur = cur.Get(k);
    }
    if (!cur) return std::nullopt;
  }
  return cur;
}

std::optional<Value> AddOp(const Value& doc, const std::vector<Value>& path, const Value& v) {
  if (path.empty()) return v;
  return PatchAt(doc, path, 0, [&](const Value& parent, const Value& key) -> std::optional<Value> {
    if (parent.Is(Kind::kObject)) {
      std::vector<Field> f = CopyOf(parent.Fields());
      f.emplace_back(key, v);
      return Value::Object(std::move(f));
    }
    if (parent.Is(Kind::kArray)) {
      std::vector<Value> items = CopyOf(parent.Items());
      if (key.Is(Kind::kString) && key.AsString() == "-") {
        items.push_back(v);
        return Value::Array(std::move(items));
      }
      auto idx = ArrayIndex(key);
      if (!idx || *idx > items.size()) return std::nullopt;
      items.insert(items.begin() + long(*idx), v);
      return Value::Array(std::move(items));
    }
    if (parent.Is(Kind::kSet)) {
      std::vector<Value> items = CopyOf(parent.Items());
      items.push_back(v);
      return Value::Set(std::move(items));
    }
    return std::nullopt;
  });
}

std::optional<Value> RemoveOp(const Value& doc, const std::vector<Value>& path) {
  if (path.empty()) return std::nullopt;
  return PatchAt(doc, path, 0, [&](const Value& parent, const Value& key) -> std::optional<Value> {
    if (parent.Is(Kind::kObject)) {
      if (!parent.Find(key)) return std::nullopt;
      std::vector<Field> f;
      for (const auto& x : parent.Fields())
        if (!(x.first == key)) f.push_back(x);
      return Value::SortedObject(std::move(f));
    }
    if (parent.Is(Kind::kArray)) {
      auto idx = ArrayIndex(key);
      std::vector<Value> items = CopyOf(parent.Items());
      if (!idx || *idx >= items.size()) return std::nullopt;
      items.erase(items.begin() + long(*idx));
      return Value::Array(std::move(items));
    }
    if (parent.Is(Kind::kSet)) {
      if (!parent.SetContains(key)) return std::nullopt;
      std::vector<Value> items;
      for (const auto& x : parent.Items())
        if (!(x == key)) items.push_back(x);
      return Value::SortedSet(std::move(items));
    }
    return std::nullopt;
  });
}

}  // namespace

void RegisterCollectionBuiltins(BuiltinRegistry* r) {
  Def(r, "array.concat", {"array", "array"}, "array", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kArray, "array");
    REGO_KIND(1, Kind::kArray, "array");
    std::vector<Value> out = CopyOf(a[0].Items());
    out.insert(out.end(), a[1].Items().begin(), a[1].Items().end());
    return Value::Array(std::move(out));
  });
  Def(r, "array.slice", {"array", "number", "number"}, "array", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kArray, "array");
    REGO_NUM(1);
    REGO_NUM(2);
    if (!a[1].AsNumber().IsInt()) return Bad(2, a[1], "integer");
    if (!a[2].AsNumber().IsInt()) return Bad(3, a[2], "integer");
    int64_t n = int64_t(a[0].Items().size());
    int64_t lo = a[1].AsNumber().AsInt64().value_or(0), hi = a[2].AsNumber().AsInt64().value_or(n);
    lo = std::max<int64_t>(0, lo);
    hi = std::min(hi, n);
    if (lo >= hi) return Value::Array({});
    return Value::Array(std::vector<Value>(a[0].Items().begin() + lo, a[0].Items().begin() + hi));
  });
  Def(r, "array.reverse", {"array"}, "array", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kArray, "array");
    std::vector<Value> out(a[0].Items().rbegin(), a[0].Items().rend());
    return Value::Array(std::move(out));
  });
  Def(r, "intersection", {"set"}, "set", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kSet, "set");
    if (a[0].Items().empty()) return Value::Set({});
    std::vector<Value> acc;
    bool first = true;
    for (const auto& s : a[0].Items()) {
      if (!s.Is(Kind::kSet)) return Bad(1, a[0], "set of sets");
      if (first) {
        acc = CopyOf(s.Items());
        first = false;
        continue;
      }
      std::vector<Value> next;
      for (const auto& x : acc)
        if (s.SetContains(x)) next.push_back(x);
      acc = std::move(next);
    }
    return Value::SortedSet(std::move(acc));
  });
  Def(r, "union", {"set"}, "set", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kSet, "set");
    std::vector<Value> acc;
    for (const auto& s : a[0].Items()) {
      if (!s.Is(Kind::kSet)) return Bad(1, a[0], "set of sets");
      acc.insert(acc.end(), s.Items().begin(), s.Items().end());
    }
    return Value::Set(std::move(acc));
  });
  Def(r, "object.get", {"object", "any", "any"}, "any", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    if (a[1].Is(Kind::kArray)) {
      Value cur = a[0];
      for (const auto& k : a[1].Items()) {
        if (!cur.Is(Kind::kObject) && !cur.Is(Kind::kArray) && !cur.Is(Kind::kSet)) return a[2];
        cur = cur.Get(k);
        if (!cur) return a[2];
      }
      return cur;
    }
    const Value* v = a[0].Find(a[1]);
    return v ? *v : a[2];
  });
  Def(r, "object.keys", {"object"}, "set", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    std::vector<Value> out;
    for (const auto& [k, v] : a[0].Fields()) out.push_back(k);
    return Value::SortedSet(std::move(out));
  });
  Def(r, "object.remove", {"object", "any"}, "object", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    if (!a[1].Is(Kind::kArray) && !a[1].Is(Kind::kSet) && !a[1].Is(Kind::kObject))
      return Bad(2, a[1], "one of {object, set, array}");
    std::vector<Value> keys = KeysOf(a[1]);
    std::vector<Field> out;
    for (const auto& f : a[0].Fields())
      if (std::find(keys.begin(), keys.end(), f.first) == keys.end()) out.push_back(f);
    return Value::SortedObject(std::move(out));
  });
  Def(r, "object.filter", {"object", "any"}, "object", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    if (!a[1].Is(Kind::kArray) && !a[1].Is(Kind::kSet) && !a[1].Is(Kind::kObject))
      return Bad(2, a[1], "one of {object, set, array}");
    std::vector<Value> keys = KeysOf(a[1]);
    std::vector<Field> out;
    for (const auto& f : a[0].Fields())
      if (std::find(keys.begin(), keys.end(), f.first) != keys.end()) out.push_back(f);
    return Value::SortedObject(std::move(out));
  });
  Def(r, "object.union", {"object", "object"}, "object", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    REGO_KIND(1, Kind::kObject, "object");
    return Merge(a[0], a[1]);
  });
  Def(r, "object.union_n", {"array"}, "object", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kArray, "array");
    Value acc = Value::Object({});
    for (const auto& o : a[0].Items()) {
      if (!o.Is(Kind::kObject)) return Bad(1, a[0], "array of objects");
      acc = Merge(acc, o);
    }
    return acc;
  });
  Def(r, "object.subset", {"any", "any"}, "boolean", [](Ctx&, Args a) -> Out {
    std::function<bool(const Value&, const Value&)> sub = [&](const Value& sup,
                                                              const Value& s) -> bool {
      if (sup.Is(Kind::kObject) && s.Is(Kind::kObject)) {
        for (const auto& [k, v] : s.Fields()) {
          const Value* x = sup.Find(k);
          if (!x) return false;
          // Nested objects, sets and arrays are subsets of their kind too.
          bool collection = x->kind() == v.kind() &&
                            (v.Is(Kind::kObject) || v.Is(Kind::kSet) || v.Is(Kind::kArray));
          if (collection) {
            if (!sub(*x, v)) return false;
          } else if (!(*x == v)) {
            return false;
          }
        }
        return true;
      }
      if (sup.Is(Kind::kSet) && s.Is(Kind::kSet)) {
        for (const auto& x : s.Items())
          if (!sup.SetContains(x)) return false;
        return true;
      }
      if (sup.Is(Kind::kArray) && s.Is(Kind::kSet)) {
        for (const auto& x : s.Items())
          if (std::find(sup.Items().begin(), sup.Items().end(), x) == sup.Items().end())
            return false;
        return true;
      }
      if (sup.Is(Kind::kArray) && s.Is(Kind::kArray)) {
        const auto &A = sup.Items(), &B = s.Items();
        if (B.empty()) return true;
        for (size_t i = 0; i + B.size() <= A.size(); ++i)
          if (std::equal(B.begin(), B.end(), A.begin() + long(i))) return true;
        return false;
      }
      return sup == s;
    };
    bool ok0 = a[0].Is(Kind::kObject) || a[0].Is(Kind::kSet) || a[0].Is(Kind::kArray);
    if (!ok0) return Bad(1, a[0], "one of {object, set, array}");
    bool ok1 = a[1].Is(Kind::kObject) || a[1].Is(Kind::kSet) || a[1].Is(Kind::kArray);
    if (!ok1) return Bad(2, a[1], "one of {object, set, array}");
    if (a[0].Is(Kind::kObject) != a[1].Is(Kind::kObject))
      return TypeError(fmt::format("both arguments must be objects")), Value::Bool(false);
    return Value::Bool(sub(a[0], a[1]));
  });
  Def(r, "json.filter", {"object", "any"}, "any", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    auto t = PathsArg(a[1], 2);
    if (!t) return std::unexpected(t.error());
    return Filter(a[0], *t);
  });
  Def(r, "json.remove", {"object", "any"}, "any", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    auto t = PathsArg(a[1], 2);
    if (!t) return std::unexpected(t.error());
    return Remove(a[0], *t);
  });
  Def(r, "json.patch", {"any", "array"}, "any", [](Ctx&, Args a) -> Out {
    REGO_KIND(1, Kind::kArray, "array");
    Value doc = a[0];
    for (const auto& op : a[1].Items()) {
      if (!op.Is(Kind::kObject)) return Err("patch is not an object");
      Value o = op.Get(Value::Str("op")), p = op.Get(Value::Str("path"));
      if (!o.Is(Kind::kString) || !p) return Value();
      auto path = ParsePath(p);
      if (!path) return Value();
      const std::string& name = o.AsString();
      std::optional<Value> next;
      if (name == "add") {
        Value v = op.Get(Value::Str("value"));
        if (!v) return Value();
        next = AddOp(doc, *path, v);
      } else if (name == "remove") {
        // Removing the whole document leaves none, which an add at the
        // root gives again.
        next = path->empty() && doc ? std::optional<Value>(Value()) : RemoveOp(doc, *path);
      } else if (name == "replace") {
        Value v = op.Get(Value::Str("value"));
        if (!v || !GetAt(doc, *path)) return Value();
        if (path->empty())
          next = v;
        else if (auto rm = RemoveOp(doc, *path))
          next = AddOp(*rm, *path, v);
      } else if (name == "move" || name == "copy") {
        auto from = ParsePath(op.Get(Value::Str("from")));
        if (!from) return Value();
        auto v = GetAt(doc, *from);
        if (!v) return Value();
        Value base = doc;
        if (name == "move") {
          auto rm = RemoveOp(doc, *from);
          if (!rm) return Value();
          base = *rm;
        }
        next = AddOp(base, *path, *v);
      } else if (name == "test") {
        auto v = GetAt(doc, *path);
        if (!v || !(*v == op.Get(Value::Str("value")))) return Value();
        next = doc;
      } else {
        return Value();
      }
      if (!next) return Value();
      doc = *next;
    }
    return doc;
  });
}

}  // namespace rego
