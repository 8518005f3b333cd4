#include "rego/ast.h"

#include <regex>

namespace rego {

std::string Module::PackagePath() const {
  return RefString([&] {
    std::vector<std::string> p{"data"};
    p.insert(p.end(), package.begin(), package.end());
    return p;
  }());
}

namespace {
bool IsIdentText(const std::string& s) {
  if (s.empty()) return false;
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!start(s[0])) return false;
  for (char c : s)
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}
}  // namespace

std::string RefString(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i == 0) {
      out += path[i];
    } else if (IsIdentText(path[i])) {
      out += "." + path[i];
    } else {
      out += "[";
      QuoteString(path[i], &out);
      out += "]";
    }
  }
  return out;
}

TermPtr CloneTerm(const TermPtr& t) {
  if (!t) return nullptr;
  auto c = std::make_shared<Term>(*t);
  for (auto& i : c->items) i = CloneTerm(i);
  c->op = CloneTerm(t->op);
  c->key = CloneTerm(t->key);
  c->val = CloneTerm(t->val);
  if (t->body) c->body = std::make_shared<Body>(CloneBody(*t->body));
  return c;
}

Body CloneBody(const Body& b) {
  Body out = b;
  for (auto& e : out) {
    e.term = CloneTerm(e.term);
    for (auto& v : e.vars) v = CloneTerm(v);
    e.key = CloneTerm(e.key);
    e.val = CloneTerm(e.val);
    e.domain = CloneTerm(e.domain);
    if (e.body) e.body = std::make_shared<Body>(CloneBody(*e.body));
    for (auto& w : e.withs) {
      w.target = CloneTerm(w.target);
      w.value = CloneTerm(w.value);
    }
  }
  return out;
}

std::shared_ptr<Rule> CloneRule(const std::shared_ptr<Rule>& r) {
  if (!r) return nullptr;
  auto c = std::make_shared<Rule>(*r);
  for (auto& t : c->head.ref) t = CloneTerm(t);
  for (auto& t : c->head.args) t = CloneTerm(t);
  c->head.key = CloneTerm(r->head.key);
  c->head.value = CloneTerm(r->head.value);
  c->body = CloneBody(r->body);
  c->else_rule = CloneRule(r->else_rule);
  return c;
}

Module CloneModule(const Module& m) {
  Module c = m;
  for (auto& i : c.imports) i.path = CloneTerm(i.path);
  for (auto& r : c.rules) r = CloneRule(r);
  return c;
}

Value GroundValue(const Term& t) {
  switch (t.kind) {
    case TermKind::kScalar:
      return t.value;
    case TermKind::kArray: {
      std::vector<Value> items;
      for (const auto& i : t.items) {
        Value v = GroundValue(*i);
        if (!v) return {};
        items.push_back(std::move(v));
      }
      return Value::Array(std::move(items));
    }
    case TermKind::kSet: {
      std::vector<Value> items;
      for (const auto& i : t.items) {
        Value v = GroundValue(*i);
        if (!v) return {};
        items.push_back(std::move(v));
      }
      return Value::Set(std::move(items));
    }
    case TermKind::kObject: {
      std::vector<Field> fields;
      for (size_t i = 0; i + 1 < t.items.size(); i += 2) {
        Value k = GroundValue(*t.items[i]);
        Value v = GroundValue(*t.items[i + 1]);
        if (!k || !v) return {};
        fields.emplace_back(std::move(k), std::move(v));
      }
      return Value::Object(std::move(fields));
    }
    case TermKind::kCall: {
      // Negative numbers written as 0 - n by the parser.
      if (t.op && t.op->items.size() == 1 && t.op->items[0]->name == "minus" &&
          t.items.size() == 2) {
        Value a = GroundValue(*t.items[0]), b = GroundValue(*t.items[1]);
        if (a.Is(Kind::kNumber) && b.Is(Kind::kNumber))
          return Value::Num(Number::Sub(a.AsNumber(), b.AsNumber()));
      }
      return {};
    }
    default:
      return {};
  }
}

base::Result<Value> ParseValueTerm(std::string_view text) {
  auto t = ParseTermText(text);
  if (!t) return std::unexpected(t.error());
  Value v = GroundValue(**t);
  if (!v) return base::Fail(MakeError("rego_parse_error", "term is not a value"));
  return v;
}

namespace {
void Print(const Term& t, std::string* out);
void PrintBody(const Body& b, std::string* out) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) *out += "; ";
    const Expr& e = b[i];
    if (e.negated) *out += "not ";
    switch (e.kind) {
      case ExprKind::kTerm:
        Print(*e.term, out);
        break;
      case ExprKind::kSome:
        *out += "some ";
        for (size_t j = 0; j < e.vars.size(); ++j) {
          if (j) *out += ", ";
          Print(*e.vars[j], out);
        }
        break;
      case ExprKind::kSomeIn:
      case ExprKind::kEvery:
        *out += e.kind == ExprKind::kSomeIn ? "some " : "every ";
        if (e.key) Print(*e.key, out), *out += ", ";
        Print(*e.val, out);
        *out += " in ";
        Print(*e.domain, out);
        if (e.body) *out += " { ", PrintBody(*e.body, out), *out += " }";
        break;
    }
    for (const auto& w : e.withs) {
      *out += " with ";
      Print(*w.target, out);
      *out += " as ";
      Print(*w.value, out);
    }
  }
}

const char* Infix(const std::string& op) {
  static const std::pair<const char*, const char*> kOps[] = {
      {"eq", "="},   {"assign", ":="}, {"equal", "=="}, {"neq", "!="},
      {"lt", "<"},   {"lte", "<="},    {"gt", ">"},     {"gte", ">="},
      {"plus", "+"}, {"minus", "-"},   {"mul", "*"},    {"div", "/"},
      {"rem", "%"},  {"and", "&"},     {"or", "|"},     {"internal.member_2", "in"}};
  for (auto& [n, s] : kOps)
    if (op == n) return s;
  return nullptr;
}

void Print(const Term& t, std::string* out) {
  switch (t.kind) {
    case TermKind::kScalar:
      t.value.Print(out);
      break;
    case TermKind::kVar:
      *out += t.name;
      break;
    case TermKind::kRef:
      Print(*t.items[0], out);
      for (size_t i = 1; i < t.items.size(); ++i) {
        const Term& k = *t.items[i];
        if (k.IsString() && IsIdentText(k.value.AsString())) {
          *out += "." + k.value.AsString();
        } else {
          *out += "[";
          Print(k, out);
          *out += "]";
        }
      }
      break;
    case TermKind::kArray:
    case TermKind::kSet:
      if (t.kind == TermKind::kSet && t.items.empty()) {
        *out += "set()";
        break;
      }
      *out += t.kind == TermKind::kArray ? "[" : "{";
      for (size_t i = 0; i < t.items.size(); ++i) {
        if (i) *out += ", ";
        Print(*t.items[i], out);
      }
      *out += t.kind == TermKind::kArray ? "]" : "}";
      break;
    case TermKind::kObject:
      *out += "{";
      for (size_t i = 0; i + 1 < t.items.size(); i += 2) {
        if (i) *out += ", ";
        Print(*t.items[i], out);
        *out += ": ";
        Print(*t.items[i + 1], out);
      }
      *out += "}";
      break;
    case TermKind::kArrayCompr:
    case TermKind::kSetCompr:
    case TermKind::kObjectCompr:
      *out += t.kind == TermKind::kArrayCompr ? "[" : "{";
      if (t.key) Print(*t.key, out), *out += ": ";
      Print(*t.val, out);
      *out += " | ";
      PrintBody(*t.body, out);
      *out += t.kind == TermKind::kArrayCompr ? "]" : "}";
      break;
    case TermKind::kCall: {
      std::string op = TermString(*t.op);
      const char* inf = Infix(op);
      if (inf && t.items.size() == 2) {
        Print(*t.items[0], out);
        *out += std::string(" ") + inf + " ";
        Print(*t.items[1], out);
        break;
      }
      *out += op + "(";
      for (size_t i = 0; i < t.items.size(); ++i) {
        if (i) *out += ", ";
        Print(*t.items[i], out);
      }
      *out += ")";
      break;
    }
    case TermKind::kTemplate:
      *out += "$\"...\"";
      break;
  }
}
}  // namespace

std::string TermString(const Term& t) {
  std::string s;
  Print(t, &s);
  return s;
}

}  // namespace rego
