// strings.render_template: Go text/template over the variables object, with
// missing keys an error. Supported: text, {{pipeline}}, {{/* comments */}},
// trim markers ({{- and -}}), if / else if / else, range (with $i, $e
// variables and else), with / else, and operands ".", ".a.b", "$", "$x.a",
// string, number, true, false and nil. Functions and pipes ("|") are
// refused with an error naming them, never rendered wrongly.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <variant>

#include "base/gotext.h"
#include "rego/builtins_impl.h"
#include "rego/json.h"

namespace rego {

namespace {

struct Node {
  enum Kind { kText, kPrint, kIf, kRange, kWith } kind = kText;
  std::string text;                  // kText
  std::vector<std::string> operand;  // the pipeline: one operand's words
  std::vector<std::string> vars;     // range: "$i", "$e"
  std::vector<std::shared_ptr<Node>> body, else_body;
  int line = 1;
};
using NodeList = std::vector<std::shared_ptr<Node>>;

struct Action {
  std::string text;  // inside the delimiters, trimmed
  int line = 1;
};

base::Error TemplateError(int line, const std::string& what) {
  return base::Error::New(fmt::format("template: template:{}: {}", line, what));
}

// Splits the template into text and actions, applying trim markers.
base::Result<std::vector<std::variant<std::string, Action>>> LexTemplate(const std::string& src) {
  std::vector<std::variant<std::string, Action>> out;
  size_t i = 0;
  int line = 1;
  bool trim_next = false;
  while (i < src.size()) {
    size_t open = src.find("{{", i);
    std::string text = src.substr(i, open == std::string::npos ? std::string::npos : open - i);
    if (trim_next) text.erase(0, std::min(text.size(), text.find_first_not_of(" \t\r\n")));
    trim_next = false;
    if (open == std::string::npos) {
      out.emplace_back(std::move(text));
      break;
    }
    size_t start = open + 2;
    if (src.compare(start, 2, "- ") == 0 || src.compare(start, 2, "-\t") == 0 ||
        src.compare(start, 2, "-\n") == 0) {
      text.erase(text.find_last_not_of(" \t\r\n") + 1);
      start += 2;
    }
    line += int(std::count(src.begin() + long(i), src.begin() + long(open), '\n'));
    out.emplace_back(std::move(text));
    size_t close;
    size_t first = src.find_first_not_of(" \t\r\n", start);
    if (first != std::string::npos && src.compare(first, 2, "/*") == 0) {
      size_t end = src.find("*/", start);
      if (end == std::string::npos) return base::Fail(TemplateError(line, "unclosed comment"));
      close = src.find("}}", end);
    } else {
      close = src.find("}}", start);
    }
    if (close == std::string::npos) return base::Fail(TemplateError(line, "unclosed action"));
    size_t end = close;
    if (end >= start + 2 && src[end - 1] == '-' &&
        (src[end - 2] == ' ' || src[end - 2] == '\t' || src[end - 2] == '\n')) {
      end -= 2;
      trim_next = true;
    }
    std::string body = src.substr(start, end - start);
    body.erase(0, std::min(body.size(), body.find_first_not_of(" \t\r\n")));
    body.erase(body.find_last_not_of(" \t\r\n") + 1);
    if (!body.starts_with("/*")) out.emplace_back(Action{body, line});
    line += int(std::count(src.begin() + long(open), src.begin() + long(close), '\n'));
    i = close + 2;
  }
  return out;
}

// The words of an action: operands and keywords, string literals whole.
base::Result<std::vector<std::string>> Words(const Action& a) {
  std::vector<std::string> out;
  const std::string& s = a.text;
  for (size_t i = 0; i < s.size();) {
    if (isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    if (s[i] == '"' || s[i] == '`') {
      char q = s[i];
      for (j = i + 1; j < s.size() && s[j] != q; ++j)
        if (q == '"' && s[j] == '\\') ++j;
      if (j >= s.size()) return base::Fail(TemplateError(a.line, "unterminated quoted string"));
      ++j;
    } else {
      while (j < s.size() && !isspace(static_cast<unsigned char>(s[j]))) ++j;
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct TemplateParser {
  std::vector<std::variant<std::string, Action>> items;
  size_t pos = 0;

  // Parses until {{end}} or {{else ...}} (inner lists) or the end (the
  // top); returns the closing words.
  base::Result<std::vector<std::string>> List(NodeList* out, bool top) {
    while (pos < items.size()) {
      auto& it = items[pos++];
      if (auto* text = std::get_if<std::string>(&it)) {
        if (text->empty()) continue;
        auto n = std::make_shared<Node>();
        n->text = *text;
        out->push_back(n);
        continue;
      }
      const Action a = std::get<Action>(it);
      auto w = TRY(Words(a));
      if (w.empty()) return base::Fail(TemplateError(a.line, "missing value for command"));
      if (w[0] == "end" || w[0] == "else") {
        if (top)
          return base::Fail(TemplateError(a.line, fmt::format("unexpected {{{{{}}}}}", w[0])));
        return w;
      }
      auto n = std::make_shared<Node>();
      n->line = a.line;
      if (w[0] == "if" || w[0] == "with" || w[0] == "range") {
        n->kind = w[0] == "if" ? Node::kIf : w[0] == "with" ? Node::kWith : Node::kRange;
        size_t k = 1;
        if (n->kind == Node::kRange) {
          auto assign = std::find(w.begin(), w.end(), ":=");
          if (assign != w.end()) {
            for (auto v = w.begin() + 1; v != assign; ++v) {
              std::string name = *v;
              if (!name.empty() && name.back() == ',') name.pop_back();
              if (name.size() < 2 || name[0] != '$')
                return base::Fail(TemplateError(a.line, "bad range variable"));
              n->vars.push_back(name);
            }
            if (n->vars.empty() || n->vars.size() > 2)
              return base::Fail(TemplateError(a.line, "range takes one or two variables"));
            k = size_t(assign - w.begin()) + 1;
          }
        }
        n->operand.assign(w.begin() + long(k), w.end());
        TRY(CheckOperand(n->operand, a.line));
        auto close = TRY(List(&n->body, false));
        TRY(Tail(n.get(), close, a.line));
      } else {
        n->kind = Node::kPrint;
        n->operand = w;
        TRY(CheckOperand(n->operand, a.line));
      }
      out->push_back(n);
    }
    if (!top) return base::Fail(TemplateError(1, "unexpected EOF"));
    return std::vector<std::string>{};
  }

  // What follows the body of if, with or range: {{end}}, {{else}} ... {{end}}
  // or {{else if ...}}, a nested if that ends at the same {{end}}.
  base::Status Tail(Node* n, const std::vector<std::string>& close, int line) {
    if (close[0] == "end") return base::Ok();
    if (close.size() == 1) {
      auto end = TRY(List(&n->else_body, false));
      if (end[0] != "end") return base::Fail(TemplateError(line, "expected {{end}}"));
      return base::Ok();
    }
    if (close[1] != "if" || n->kind == Node::kRange)
      return base::Fail(TemplateError(line, "else takes only \"if\" here"));
    auto inner = std::make_shared<Node>();
    inner->kind = Node::kIf;
    inner->line = line;
    inner->operand.assign(close.begin() + 2, close.end());
    TRY(CheckOperand(inner->operand, line));
    auto c2 = TRY(List(&inner->body, false));
    TRY(Tail(inner.get(), c2, line));
    n->else_body.push_back(inner);
    return base::Ok();
  }

  static base::Status CheckOperand(const std::vector<std::string>& w, int line) {
    if (w.empty()) return base::Fail(TemplateError(line, "missing value for command"));
    const std::string& x = w[0];
    bool ok = x.starts_with(".") || x.starts_with("$") || x.starts_with("\"") ||
              x.starts_with("`") || x == "true" || x == "false" || x == "nil" ||
              Number::Parse(x).has_value();
    if (!ok || w.size() > 1)
      return base::Fail(TemplateError(
          line, fmt::format("function {} is not supported", base::Quote(ok ? w[1] : x))));
    return base::Ok();
  }
};

// Go's %v of a JSON value: strings bare, lists "[a b]", maps "map[k:v]" by
// key.
void PrintTemplateValue(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Kind::kString:
      *out += v.AsString();
      return;
    case Kind::kNull:
      *out += "<nil>";
      return;
    case Kind::kArray:
    case Kind::kSet: {
      *out += "[";
      bool first = true;
      for (const auto& x : v.Items()) {
        if (!first) *out += " ";
        first = false;
        PrintTemplateValue(x, out);
      }
      *out += "]";
      return;
    }
    case Kind::kObject: {
      std::vector<const Field*> fields;
      for (const auto& f : v.Fields()) fields.push_back(&f);
      std::sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) {
        return a->first.ToString() < b->first.ToString();
      });
      *out += "map[";
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) *out += " ";
        PrintTemplateValue(fields[i]->first, out);
        *out += ":";
        PrintTemplateValue(fields[i]->second, out);
      }
      *out += "]";
      return;
    }
    default:
      *out += v.ToString();
      return;
  }
}

// Go's truth: false, nil and empty strings, lists and maps are false;
// numbers arrive as their JSON text, so every number is true.
bool Truth(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return v.AsBool();
    case Kind::kNull:
      return false;
    case Kind::kString:
      return !v.AsString().empty();
    case Kind::kArray:
    case Kind::kSet:
      return !v.Items().empty();
    case Kind::kObject:
      return !v.Fields().empty();
    default:
      return true;
  }
}

struct Exec {
  Value root;
  std::vector<std::map<std::string, Value>> vars;
  std::string out;

  base::Result<Value> Eval(const std::string& x, const Value& dot, int line) {
    Value base;
    std::string rest;
    if (x.starts_with("\"") || x.starts_with("`")) {
      if (x[0] == '`') return Value::Str(x.substr(1, x.size() - 2));
      auto v = ParseJson(x);
      if (!v) return base::Fail(TemplateError(line, "bad string literal " + x));
      return *v;
    }
    if (x == "true" || x == "false") return Value::Bool(x == "true");
    if (x == "nil") return Value::Null();
    if (auto n = Number::Parse(x)) return Value::Num(*n);
    if (x[0] == '$') {
      size_t dot_at = x.find('.');
      std::string name = x.substr(0, dot_at);
      bool found = false;
      if (name == "$") {
        base = root;
        found = true;
      }
      for (auto it = vars.rbegin(); !found && it != vars.rend(); ++it)
        if (auto f = it->find(name); f != it->end()) base = f->second, found = true;
      if (!found)
        return base::Fail(
            TemplateError(line, fmt::format("undefined variable {}", base::Quote(name))));
      rest = dot_at == std::string::npos ? "" : x.substr(dot_at);
    } else {
      base = dot;
      rest = x == "." ? "" : x;
    }
    for (size_t i = 0; i < rest.size();) {
      size_t j = rest.find('.', i + 1);
      std::string key = rest.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1);
      if (key.empty()) return base::Fail(TemplateError(line, "bad field " + x));
      if (!base.Is(Kind::kObject))
        return base::Fail(TemplateError(
            line, fmt::format("executing \"template\" at <{}>: can't evaluate field {}", x, key)));
      const Value* f = base.Find(Value::Str(key));
      if (!f)
        return base::Fail(TemplateError(
            line, fmt::format("executing \"template\" at <{}>: map has no entry for key {}", x,
                              base::Quote(key))));
      base = *f;
      if (j == std::string::npos) break;
      i = j;
    }
    return base;
  }

  base::Status Run(const NodeList& list, const Value& dot) {
    for (const auto& n : list) {
      switch (n->kind) {
        case Node::kText:
          out += n->text;
          break;
        case Node::kPrint: {
          Value v = TRY(Eval(n->operand[0], dot, n->line));
          if (v.Is(Kind::kNull))
            out += "<no value>";  // as Go prints a nil value of its own
          else
            PrintTemplateValue(v, &out);
          break;
        }
        case Node::kIf:
        case Node::kWith: {
          Value v = TRY(Eval(n->operand[0], dot, n->line));
          vars.emplace_back();
          auto st =
              Truth(v) ? Run(n->body, n->kind == Node::kWith ? v : dot) : Run(n->else_body, dot);
          vars.pop_back();
          TRY(st);
          break;
        }
        case Node::kRange: {
          Value v = TRY(Eval(n->operand[0], dot, n->line));
          std::vector<std::pair<Value, Value>> elems;
          if (v.Is(Kind::kArray) || v.Is(Kind::kSet)) {
            int64_t i = 0;
            for (const auto& x : v.Items()) elems.emplace_back(Value::Int(i++), x);
          } else if (v.Is(Kind::kObject)) {
            for (const auto& f : v.Fields()) elems.emplace_back(f.first, f.second);
            std::sort(elems.begin(), elems.end(), [](const auto& a, const auto& b) {
              return a.first.ToString() < b.first.ToString();
            });
          } else if (!v.Is(Kind::kNull)) {
            return base::Fail(
                TemplateError(n->line, fmt::format("range can't iterate over {}", v.ToString())));
          }
          if (elems.empty()) {
            TRY(Run(n->else_body, dot));
            break;
          }
          for (const auto& [k, e] : elems) {
            vars.emplace_back();
            if (n->vars.size() == 1) vars.back()[n->vars[0]] = e;
            if (n->vars.size() == 2) vars.back()[n->vars[0]] = k, vars.back()[n->vars[1]] = e;
            auto st = Run(n->body, e);
            vars.pop_back();
            TRY(st);
          }
          break;
        }
      }
    }
    return base::Ok();
  }
};

Out Render(const std::string& src, const Value& vars) {
  TemplateParser p;
  p.items = TRY(LexTemplate(src));
  NodeList tree;
  TRY(p.List(&tree, true));
  Exec e;
  e.root = vars;
  TRY(e.Run(tree, vars));
  return Value::Str(std::move(e.out));
}

}  // namespace

void RegisterTemplateBuiltins(BuiltinRegistry* r) {
  Def(r, "strings.render_template", {"string", "object"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_KIND(1, Kind::kObject, "object");
    return Render(a[0].AsString(), a[1]);
  });
}

}  // namespace rego
