#include "rego/ast_json.h"

#include <sstream>

#include "rego/builtins_impl.h"

namespace rego {

namespace {

Value Obj(std::vector<std::pair<const char*, Value>> fields) {
  std::vector<Field> out;
  for (auto& [k, v] : fields)
    if (v) out.emplace_back(Value::Str(k), std::move(v));
  return Value::Object(std::move(out));
}

Value Typed(const char* type, Value v) {
  return Obj({{"type", Value::Str(type)}, {"value", std::move(v)}});
}

Value Terms(const std::vector<TermPtr>& ts, size_t from = 0) {
  std::vector<Value> out;
  for (size_t i = from; i < ts.size(); ++i) out.push_back(TermValue(*ts[i]));
  return Value::Array(std::move(out));
}

Value BodyValue(const Body& b);

// A constant as the terms that would spell it.
Value ConstantValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return Typed("null", Value::Object({}));
    case Kind::kBool:
      return Typed("boolean", v);
    case Kind::kNumber:
      return Typed("number", v);
    case Kind::kString:
      return Typed("string", v);
    case Kind::kArray:
    case Kind::kSet: {
      std::vector<Value> items;
      for (const auto& x : v.Items()) items.push_back(ConstantValue(x));
      return Typed(v.Is(Kind::kArray) ? "array" : "set", Value::Array(std::move(items)));
    }
    case Kind::kObject: {
      std::vector<Value> pairs;
      for (const auto& [k, x] : v.Fields())
        pairs.push_back(Value::Array({ConstantValue(k), ConstantValue(x)}));
      return Typed("object", Value::Array(std::move(pairs)));
    }
  }
  return Value::Null();
}

Value LocationValue(const Location& l) {
  return Obj(
      {{"file", Value::Str(l.FileName())}, {"row", Value::Int(l.row)}, {"col", Value::Int(l.col)}});
}

// The terms of an expression: a call spreads into its operator and
// operands, anything else stays one term.
Value ExprTerms(const Term& t) {
  if (t.kind != TermKind::kCall) return TermValue(t);
  std::vector<Value> out = {TermValue(*t.op)};
  for (const auto& a : t.items) out.push_back(TermValue(*a));
  return Value::Array(std::move(out));
}

// A `with` target is a reference even when it is one name.
Value TargetValue(const Term& t) {
  if (t.kind != TermKind::kVar) return TermValue(t);
  return Typed("ref", Value::Array({TermValue(t)}));
}

// The alias an import was written with; the last name of the path is the
// one every import has anyway.
Value AliasValue(const Import& im) {
  const Term& p = *im.path;
  const Term& last = p.kind == TermKind::kRef ? *p.items.back() : p;
  std::string implied = last.IsVar() ? last.name : last.IsString() ? last.value.AsString() : "";
  return im.alias.empty() || im.alias == implied ? Value() : Value::Str(im.alias);
}

// `some k, v in xs` is declared as a call of internal.member_3.
Value SomeInCall(const Expr& e) {
  auto op = std::make_shared<Term>();
  op->kind = TermKind::kRef;
  auto internal = std::make_shared<Term>();
  internal->kind = TermKind::kVar;
  internal->name = "internal";
  auto member = std::make_shared<Term>();
  member->value = Value::Str(e.key ? "member_3" : "member_2");
  op->items = {internal, member};
  std::vector<Value> call = {TermValue(*op)};
  if (e.key) call.push_back(TermValue(*e.key));
  call.push_back(TermValue(*e.val));
  call.push_back(TermValue(*e.domain));
  return Typed("call", Value::Array(std::move(call)));
}

Value ExprValue(const Expr& e, size_t index) {
  Value terms;
  switch (e.kind) {
    case ExprKind::kTerm:
      terms = ExprTerms(*e.term);
      break;
    case ExprKind::kSome:
      terms = Obj({{"symbols", Terms(e.vars)}});
      break;
    case ExprKind::kSomeIn:
      terms = Obj({{"symbols", Value::Array({SomeInCall(e)})}});
      break;
    case ExprKind::kEvery:
      terms = Obj({{"key", e.key ? TermValue(*e.key) : Value::Null()},
                   {"value", TermValue(*e.val)},
                   {"domain", TermValue(*e.domain)},
                   {"body", BodyValue(*e.body)}});
      break;
  }
  Value withs;
  if (!e.withs.empty()) {
    std::vector<Value> w;
    for (const auto& m : e.withs)
      w.push_back(Obj({{"target", TargetValue(*m.target)}, {"value", TermValue(*m.value)}}));
    withs = Value::Array(std::move(w));
  }
  return Obj({{"index", Value::Int(int64_t(index))},
              {"terms", terms},
              {"negated", e.negated ? Value::Bool(true) : Value()},
              {"with", withs}});
}

Value BodyValue(const Body& b) {
  std::vector<Value> out;
  for (size_t i = 0; i < b.size(); ++i) out.push_back(ExprValue(b[i], i));
  return Value::Array(std::move(out));
}

Value HeadValue(const Rule& r) {
  auto name = std::make_shared<Term>();
  name->kind = TermKind::kVar;
  name->name = r.head.name;
  std::vector<Value> ref = {TermValue(*name)};
  for (const auto& t : r.head.ref) ref.push_back(TermValue(*t));
  bool set = r.kind == RuleKind::kPartialSet;
  return Obj({{"name", r.head.ref.empty() ? Value::Str(r.head.name) : Value()},
              {"ref", Value::Array(std::move(ref))},
              {"args", r.head.args.empty() ? Value() : Terms(r.head.args)},
              {"key", set && r.head.key ? TermValue(*r.head.key) : Value()},
              {"value", set && !r.head.has_value ? Value() : TermValue(*r.head.value)},
              {"assign", r.head.assign ? Value::Bool(true) : Value()}});
}

Value RuleValue(const Rule& r) {
  // A rule written without a body has the body `true`.
  Value body =
      r.body.empty()
          ? Value::Array(
                {Obj({{"index", Value::Int(0)}, {"terms", Typed("boolean", Value::Bool(true))}})})
          : BodyValue(r.body);
  Value annotations;
  if (r.annotations) annotations = Value::Array({AnnotationValue(*r.annotations, "rule")});
  return Obj({{"default", r.is_default ? Value::Bool(true) : Value()},
              {"head", HeadValue(r)},
              {"body", body},
              {"else", r.else_rule ? RuleValue(*r.else_rule) : Value()},
              {"annotations", annotations}});
}

}  // namespace

Value TermValue(const Term& t) {
  switch (t.kind) {
    case TermKind::kScalar:
      return ConstantValue(t.value);
    case TermKind::kVar:
      return Typed("var", Value::Str(t.name));
    case TermKind::kRef:
      return Typed("ref", Terms(t.items));
    case TermKind::kArray:
      return Typed("array", Terms(t.items));
    case TermKind::kSet:
      return Typed("set", Terms(t.items));
    case TermKind::kObject: {
      std::vector<Value> pairs;
      for (size_t i = 0; i + 1 < t.items.size(); i += 2)
        pairs.push_back(Value::Array({TermValue(*t.items[i]), TermValue(*t.items[i + 1])}));
      return Typed("object", Value::Array(std::move(pairs)));
    }
    case TermKind::kArrayCompr:
      return Typed("arraycomprehension",
                   Obj({{"term", TermValue(*t.val)}, {"body", BodyValue(*t.body)}}));
    case TermKind::kSetCompr:
      return Typed("setcomprehension",
                   Obj({{"term", TermValue(*t.val)}, {"body", BodyValue(*t.body)}}));
    case TermKind::kObjectCompr:
      return Typed("objectcomprehension", Obj({{"key", TermValue(*t.key)},
                                               {"value", TermValue(*t.val)},
                                               {"body", BodyValue(*t.body)}}));
    case TermKind::kCall: {
      std::vector<Value> call = {TermValue(*t.op)};
      for (const auto& a : t.items) call.push_back(TermValue(*a));
      return Typed("call", Value::Array(std::move(call)));
    }
    case TermKind::kTemplate:
      return Typed("templatestring", Terms(t.items));
  }
  return Value::Null();
}

Value ModuleValue(const Module& m) {
  std::vector<Value> path = {Typed("var", Value::Str("data"))};
  for (const auto& p : m.package) path.push_back(Typed("string", Value::Str(p)));
  std::vector<Value> imports, rules, annotations, comments;
  for (const auto& im : m.imports)
    imports.push_back(Obj({{"path", TermValue(*im.path)}, {"alias", AliasValue(im)}}));
  if (m.package_annotations)
    annotations.push_back(AnnotationValue(*m.package_annotations, "package"));
  for (const auto& r : m.rules) {
    rules.push_back(RuleValue(*r));
    if (r->annotations) annotations.push_back(AnnotationValue(*r->annotations, "rule"));
  }
  for (const auto& c : m.comments)
    comments.push_back(
        Obj({{"Text", Value::Str(Base64StdEncode(c.text))}, {"Location", LocationValue(c.loc)}}));
  auto list = [](std::vector<Value>& v) {
    return v.empty() ? Value() : Value::Array(std::move(v));
  };
  return Obj({{"package", Obj({{"path", Value::Array(std::move(path))}})},
              {"imports", list(imports)},
              {"annotations", list(annotations)},
              {"rules", list(rules)},
              {"comments", list(comments)}});
}

// The scope an annotation block names, or the one its place gives it.
std::string AnnotationScope(const Annotations& a, const char* fallback) {
  if (a.raw.Is(Kind::kObject))
    if (const Value* v = a.raw.Find(Value::Str("scope")); v && v->Is(Kind::kString))
      return v->AsString();
  return fallback;
}

namespace {

// Go's reading of a short-form author, "Jane Doe <jane@example.com>": the
// last word is the email when it is wrapped in angle brackets.
Value AuthorValue(const Value& a) {
  std::string name, email;
  if (a.Is(Kind::kString)) {
    std::vector<std::string> words;
    std::istringstream in(a.AsString());
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return Value();
    const std::string& last = words.back();
    if (last.size() >= 2 && last.front() == '<' && last.back() == '>') {
      email = last.substr(1, last.size() - 2);
      words.pop_back();
    }
    for (const auto& w : words) name += (name.empty() ? "" : " ") + w;
  } else if (a.Is(Kind::kObject)) {
    if (const Value* v = a.Find(Value::Str("name")); v && v->Is(Kind::kString))
      name = v->AsString();
    if (const Value* v = a.Find(Value::Str("email")); v && v->Is(Kind::kString))
      email = v->AsString();
  } else {
    return Value();
  }
  std::vector<Field> f;
  if (!name.empty()) f.emplace_back(Value::Str("name"), Value::Str(name));
  if (!email.empty()) f.emplace_back(Value::Str("email"), Value::Str(email));
  return Value::Object(std::move(f));
}

// A related resource is a URL, or an object with "ref" and "description".
Value ResourceValue(const Value& r) {
  if (r.Is(Kind::kString)) return Value::Object({{Value::Str("ref"), r}});
  if (!r.Is(Kind::kObject)) return Value();
  const Value* ref = r.Find(Value::Str("ref"));
  if (!ref || !ref->Is(Kind::kString)) return Value();
  std::vector<Field> f = {{Value::Str("ref"), *ref}};
  if (const Value* d = r.Find(Value::Str("description"));
      d && d->Is(Kind::kString) && !d->AsString().empty())
    f.emplace_back(Value::Str("description"), *d);
  return Value::Object(std::move(f));
}

}  // namespace

// An annotation block as policies see it: the scope, then the known fields
// that carry something, authors and related resources in their long form.
// Keys the annotation syntax does not know are left out.
Value AnnotationValue(const Annotations& a, const char* fallback) {
  std::vector<Field> fields = {{Value::Str("scope"), Value::Str(AnnotationScope(a, fallback))}};
  if (!a.raw.Is(Kind::kObject)) return Value::Object(std::move(fields));
  auto list = [&](const char* key, Value (*normal)(const Value&)) {
    const Value* v = a.raw.Find(Value::Str(key));
    if (!v || !v->Is(Kind::kArray)) return;
    std::vector<Value> out;
    for (const auto& x : v->Items())
      if (Value n = normal ? normal(x) : x) out.push_back(n);
    if (!out.empty()) fields.emplace_back(Value::Str(key), Value::Array(std::move(out)));
  };
  for (const char* key : {"title", "description"})
    if (const Value* v = a.raw.Find(Value::Str(key));
        v && v->Is(Kind::kString) && !v->AsString().empty())
      fields.emplace_back(Value::Str(key), *v);
  if (a.entrypoint) fields.emplace_back(Value::Str("entrypoint"), Value::Bool(true));
  list("organizations", nullptr);
  list("authors", AuthorValue);
  list("related_resources", ResourceValue);
  list("schemas", nullptr);
  if (const Value* v = a.raw.Find(Value::Str("custom")); v && v->Is(Kind::kObject) && v->Size())
    fields.emplace_back(Value::Str("custom"), *v);
  return Value::Object(std::move(fields));
}

}  // namespace rego
