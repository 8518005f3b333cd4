#include "rego/lint.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <set>

#include "rego/ast.h"
#include "rego/builtins.h"
#include "rego/format.h"

namespace rego {

namespace {

struct RuleDef {
  const char* category;
  const char* name;
  const char* description;
  std::vector<std::pair<const char*, int64_t>> options;
};

const std::vector<RuleDef>& RuleDefs() {
  static const std::vector<RuleDef> kRules = {
      {"bugs", "constant-condition", "Constant condition", {}},
      {"bugs", "duplicate-rule", "Duplicate rule found", {}},
      {"bugs", "rule-shadows-builtin", "Rule name shadows built-in", {}},
      {"bugs", "var-shadows-builtin", "Variable name shadows built-in", {}},
      {"bugs", "top-level-iteration", "Iteration in top-level assignment", {}},
      {"idiomatic", "directory-package-mismatch", "Directory structure should mirror package", {}},
      {"idiomatic", "no-defined-entrypoint", "Missing entrypoint annotation", {}},
      {"idiomatic", "use-in-operator", "Use in to check for membership", {}},
      {"idiomatic", "use-some-for-output-vars", "Use `some` to declare output variables", {}},
      {"idiomatic", "non-raw-regex-pattern", "Use raw strings for regex patterns", {}},
      {"imports", "avoid-importing-input", "Avoid importing input", {}},
      {"imports", "redundant-alias", "Redundant alias", {}},
      {"style", "opa-fmt", "File should be formatted with `--format`", {}},
      {"style", "use-assignment-operator", "Prefer := over = for assignment", {}},
      {"style", "prefer-snake-case", "Prefer snake_case for names", {}},
      {"style", "no-whitespace-comment", "Comment should start with whitespace", {}},
      {"style", "line-length", "Line too long", {{"max-line-length", 120}}},
      {"style", "rule-length", "Max rule length exceeded", {{"max-rule-length", 30}}},
      {"style", "todo-comment", "Avoid TODO comments", {}},
      {"style", "print-or-trace-call", "Call to print or trace function", {}},
  };
  return kRules;
}

bool IsBuiltinName(const std::string& name) {
  static const std::set<std::string> kNames = [] {
    std::set<std::string> out;
    for (const auto& d : BuiltinRegistry::Global().Declarations())
      if (d.name.find('.') == std::string::npos) out.insert(d.name);
    return out;
  }();
  return kNames.count(name) > 0;
}

bool IsSnakeCase(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool IsWild(const Term& t) { return t.IsVar() && (t.wildcard || t.name == "_"); }

std::string OpName(const Term& t) {
  return t.kind == TermKind::kCall ? TermString(*t.op) : std::string();
}

bool IsComparison(const std::string& op) {
  return op == "equal" || op == "neq" || op == "lt" || op == "lte" || op == "gt" || op == "gte";
}

// Visits a term and every term inside it, comprehension bodies included.
void Walk(const Term& t, const std::function<void(const Term&)>& f);
void WalkExpr(const Expr& e, const std::function<void(const Term&)>& f) {
  for (const TermPtr* p : {&e.term, &e.key, &e.val, &e.domain})
    if (*p) Walk(**p, f);
  for (const auto& v : e.vars) Walk(*v, f);
  for (const auto& w : e.withs) Walk(*w.target, f), Walk(*w.value, f);
  if (e.body)
    for (const auto& x : *e.body) WalkExpr(x, f);
}
void Walk(const Term& t, const std::function<void(const Term&)>& f) {
  f(t);
  for (const auto& i : t.items) Walk(*i, f);
  if (t.op) Walk(*t.op, f);
  if (t.key) Walk(*t.key, f);
  if (t.val) Walk(*t.val, f);
  if (t.body)
    for (const auto& e : *t.body) WalkExpr(e, f);
}

class Linter {
 public:
  Linter(const Module& m, std::string_view text, const LintConfig& cfg, std::string file)
      : m_(m), text_(text), cfg_(cfg), file_(std::move(file)) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
      if (i == text.size() || text[i] == '\n') {
        lines_.push_back(text.substr(start, i - start));
        start = i + 1;
      }
  }

  std::vector<Violation> Run() {
    Formatting();
    Imports();
    Comments();
    Lines();
    Package();
    std::map<std::string, int> seen_rules;
    bool entrypoint = m_.package_annotations && m_.package_annotations->entrypoint;
    for (const auto& r : m_.rules) {
      if (r->annotations && r->annotations->entrypoint) entrypoint = true;
      RuleChecks(*r, seen_rules);
    }
    if (!entrypoint) Add("idiomatic", "no-defined-entrypoint", Location{nullptr, 1, 1});
    std::stable_sort(out_.begin(), out_.end(), [](const Violation& a, const Violation& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    return std::move(out_);
  }

 private:
  void Add(const char* category, const char* rule, const Location& loc, std::string extra = {}) {
    const LintRuleSetting* s = cfg_.Find(category, rule);
    if (!s || s->level == "ignore") return;
    Violation v;
    v.title = rule;
    for (const auto& d : RuleDefs())
      if (d.name == v.title) v.description = d.description;
    if (!extra.empty()) v.description += extra;
    v.category = category;
    v.level = s->level;
    v.row = loc.row > 0 ? loc.row : 1;
    v.col = loc.col > 0 ? loc.col : 1;
    v.related_resources.push_back(std::string(kLintDocsBase) + category + "/" + rule);
    out_.push_back(std::move(v));
  }

  int64_t Option(const char* category, const char* rule, const char* name) const {
    const LintRuleSetting* s = cfg_.Find(category, rule);
    if (s)
      if (auto it = s->options.find(name); it != s->options.end()) return it->second;
    for (const auto& d : RuleDefs())
      if (std::string_view(d.name) == rule)
        for (auto [k, v] : d.options)
          if (std::string_view(k) == name) return v;
    return 0;
  }

  void Formatting() {
    if (FormatModule(m_, text_) != text_) Add("style", "opa-fmt", Location{nullptr, 1, 1});
  }

  void Imports() {
    for (const auto& imp : m_.imports) {
      const Term& p = *imp.path;
      const Term& head = p.kind == TermKind::kRef ? *p.items[0] : p;
      if (head.IsVar() && head.name == "input") Add("imports", "avoid-importing-input", imp.loc);
      if (imp.alias.empty() || imp.loc.row <= 0 || size_t(imp.loc.row) > lines_.size()) continue;
      std::string_view line = lines_[size_t(imp.loc.row) - 1];
      std::string last = p.kind == TermKind::kRef && p.items.back()->IsString()
                             ? p.items.back()->value.AsString()
                             : std::string();
      if (line.find(" as ") != std::string_view::npos && imp.alias == last)
        Add("imports", "redundant-alias", imp.loc);
    }
  }

  void Comments() {
    for (const auto& c : m_.comments) {
      const std::string& t = c.text;
      if (!t.empty() && t[0] != ' ' && t[0] != '\t' && t[0] != '#')
        Add("style", "no-whitespace-comment", c.loc);
      std::string upper = t;
      for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
      if (upper.find("TODO") != std::string::npos || upper.find("FIXME") != std::string::npos)
        Add("style", "todo-comment", c.loc);
    }
  }

  void Lines() {
    int64_t max = Option("style", "line-length", "max-line-length");
    for (size_t i = 0; i < lines_.size(); ++i)
      if (max > 0 && int64_t(lines_[i].size()) > max)
        Add("style", "line-length", Location{nullptr, int(i + 1), int(max + 1)});
  }

  void Package() {
    std::string dir = file_;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return;
    dir = dir.substr(0, slash);
    std::vector<std::string> parts;
    for (size_t b = 0; b <= dir.size();) {
      size_t e = dir.find('/', b);
      if (e == std::string::npos) e = dir.size();
      if (e > b) parts.push_back(dir.substr(b, e - b));
      b = e + 1;
    }
    const auto& pkg = m_.package;
    bool ok = parts.size() >= pkg.size() && std::equal(pkg.rbegin(), pkg.rend(), parts.rbegin());
    if (!ok) Add("idiomatic", "directory-package-mismatch", m_.package_loc);
  }

  std::string SourceOf(const Rule& r) const {
    std::string out;
    int end = std::max(r.end.row, r.loc.row);
    for (int row = r.loc.row; row >= 1 && row <= end && size_t(row) <= lines_.size(); ++row)
      for (char c : lines_[size_t(row) - 1])
        if (!isspace(static_cast<unsigned char>(c))) out += c;
    return out;
  }

  void RuleChecks(const Rule& r, std::map<std::string, int>& seen_rules) {
    if (IsBuiltinName(r.head.name)) Add("bugs", "rule-shadows-builtin", r.loc);
    if (!IsSnakeCase(r.head.name)) Add("style", "prefer-snake-case", r.loc);
    std::string src = SourceOf(r);
    if (auto [it, fresh] = seen_rules.emplace(src, r.loc.row); !fresh && !src.empty())
      Add("bugs", "duplicate-rule", r.loc, fmt::format(" (same as line {})", it->second));
    int64_t max_len = Option("style", "rule-length", "max-rule-length");
    if (max_len > 0 && r.end.row - r.loc.row + 1 > max_len) Add("style", "rule-length", r.loc);
    if (r.head.has_value && !r.head.assign &&
        (r.kind == RuleKind::kComplete || r.kind == RuleKind::kFunction))
      Add("style", "use-assignment-operator", r.loc);
    if (r.body.empty() && !r.is_default && r.kind != RuleKind::kFunction && r.head.value) {
      bool iterates = false;
      Walk(*r.head.value, [&](const Term& t) {
        if (t.kind == TermKind::kRef)
          for (size_t i = 1; i < t.items.size(); ++i)
            if (t.items[i]->IsVar()) iterates = true;
      });
      if (iterates) Add("bugs", "top-level-iteration", r.loc);
    }
    std::set<std::string> bound;
    for (const auto& a : r.head.args)
      Walk(*a, [&](const Term& t) {
        if (t.IsVar()) Declare(t, &bound);
      });
    for (const Rule* x = &r; x; x = x->else_rule.get()) {
      std::set<std::string> scope = bound;
      BodyChecks(x->body, &scope);
    }
    for (const TermPtr& t : {r.head.key, r.head.value})
      if (t) Calls(*t);
  }

  void Declare(const Term& var, std::set<std::string>* bound) {
    if (IsWild(var)) return;
    if (IsBuiltinName(var.name)) Add("bugs", "var-shadows-builtin", var.loc);
    if (!IsSnakeCase(var.name)) Add("style", "prefer-snake-case", var.loc);
    bound->insert(var.name);
  }

  void Calls(const Term& root) {
    Walk(root, [&](const Term& t) {
      std::string op = OpName(t);
      if (op == "print" || op == "trace") Add("style", "print-or-trace-call", t.loc);
      static const std::set<std::string> kFirst = {"regex.match", "regex.find_n",
                                                   "regex.find_all_string_submatch_n",
                                                   "regex.split", "regex.is_valid"};
      size_t arg = kFirst.count(op) ? 0 : op == "regex.replace" ? 1 : SIZE_MAX;
      if (arg < t.items.size() && t.items[arg]->IsString() && !RawAt(t.items[arg]->loc))
        Add("idiomatic", "non-raw-regex-pattern", t.items[arg]->loc);
      if (op == "equal")
        for (int side = 0; side < 2; ++side) {
          const Term& x = *t.items[size_t(side)];
          if (x.kind == TermKind::kRef && x.items.size() > 1 && IsWild(*x.items.back()))
            Add("idiomatic", "use-in-operator", t.loc);
        }
    });
  }

  bool RawAt(const Location& loc) const {
    if (loc.row <= 0 || size_t(loc.row) > lines_.size() || loc.col <= 0) return false;
    std::string_view line = lines_[size_t(loc.row) - 1];
    return size_t(loc.col - 1) < line.size() && line[size_t(loc.col - 1)] == '`';
  }

  void BodyChecks(const Body& body, std::set<std::string>* bound) {
    for (const auto& e : body) {
      if (e.kind == ExprKind::kSome)
        for (const auto& v : e.vars) Declare(*v, bound);
      if (e.kind == ExprKind::kSomeIn || e.kind == ExprKind::kEvery) {
        for (const TermPtr& v : {e.key, e.val})
          if (v)
            Walk(*v, [&](const Term& t) {
              if (t.IsVar()) Declare(t, bound);
            });
      }
      if (e.kind == ExprKind::kTerm && e.term) {
        const Term& t = *e.term;
        std::string op = OpName(t);
        if (!e.negated && (t.kind == TermKind::kScalar && !t.value.IsTrue()))
          Add("bugs", "constant-condition", e.loc);
        if (IsComparison(op) && t.items.size() == 2 && t.items[0]->kind == TermKind::kScalar &&
            t.items[1]->kind == TermKind::kScalar)
          Add("bugs", "constant-condition", e.loc);
        if (op == "eq" && t.items[0]->IsVar() && !IsWild(*t.items[0]) &&
            !bound->count(t.items[0]->name))
          Add("style", "use-assignment-operator", t.loc);
        if (op == "assign" && t.items[0]->IsVar()) Declare(*t.items[0], bound);
        // Variables that a reference iterates over should be declared.
        Walk(t, [&](const Term& x) {
          if (x.kind != TermKind::kRef) return;
          for (size_t i = 1; i < x.items.size(); ++i) {
            const Term& k = *x.items[i];
            if (k.IsVar() && !IsWild(k) && !bound->count(k.name) &&
                !reported_.count(k.name + "@" + std::to_string(k.loc.row))) {
              reported_.insert(k.name + "@" + std::to_string(k.loc.row));
              Add("idiomatic", "use-some-for-output-vars", k.loc);
            }
          }
        });
        Calls(t);
      }
      if (e.body) {
        std::set<std::string> inner = *bound;
        BodyChecks(*e.body, &inner);
      }
      if (e.domain) Calls(*e.domain);
      // Every variable of a finished expression is bound for the next ones.
      WalkExpr(e, [&](const Term& t) {
        if (t.IsVar() && !IsWild(t)) bound->insert(t.name);
      });
    }
  }

  const Module& m_;
  std::string_view text_;
  const LintConfig& cfg_;
  std::string file_;
  std::vector<std::string_view> lines_;
  std::vector<Violation> out_;
  std::set<std::string> reported_;
};

}  // namespace

LintConfig LintConfig::Defaults() {
  LintConfig c;
  for (const auto& d : RuleDefs()) {
    LintRuleSetting s;
    for (auto [k, v] : d.options) s.options[k] = v;
    c.rules[d.category][d.name] = s;
  }
  return c;
}

const LintRuleSetting* LintConfig::Find(const std::string& category,
                                        const std::string& rule) const {
  auto c = rules.find(category);
  if (c == rules.end()) return nullptr;
  auto r = c->second.find(rule);
  return r == c->second.end() ? nullptr : &r->second;
}

base::Result<LintConfig> LintConfig::FromYaml(std::string_view text, const LintConfig& base) {
  LintConfig out = base;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error::New(fmt::format("invalid linter configuration: {}", e.msg)));
  }
  if (!doc || doc.IsNull()) return out;
  if (!doc.IsMap())
    return base::Fail(base::Error::New("invalid linter configuration: expected a mapping"));
  YAML::Node rules = doc["rules"];
  if (!rules || rules.IsNull()) return out;
  if (!rules.IsMap())
    return base::Fail(base::Error::New("invalid linter configuration: rules must be a mapping"));
  try {
    for (const auto& cat : rules) {
      std::string category = cat.first.as<std::string>();
      auto known = out.rules.find(category);
      if (known == out.rules.end())
        return base::Fail(base::Error::New(fmt::format("unknown rule category \"{}\"", category)));
      if (!cat.second.IsMap()) continue;
      for (const auto& rule : cat.second) {
        std::string name = rule.first.as<std::string>();
        auto r = known->second.find(name);
        if (r == known->second.end())
          return base::Fail(
              base::Error::New(fmt::format("unknown rule \"{}/{}\"", category, name)));
        if (!rule.second.IsMap()) continue;
        for (const auto& kv : rule.second) {
          std::string key = kv.first.as<std::string>();
          if (key == "level") {
            std::string level = kv.second.as<std::string>();
            if (level != "error" && level != "warning" && level != "ignore")
              return base::Fail(base::Error::New(
                  fmt::format("unknown level \"{}\" for rule \"{}/{}\"", level, category, name)));
            r->second.level = level;
          } else if (r->second.options.count(key)) {
            r->second.options[key] = kv.second.as<int64_t>();
          }
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Error::New(fmt::format("invalid linter configuration: {}", e.msg)));
  }
  return out;
}

base::Result<std::vector<Violation>> Lint(const std::string& file, std::string_view text,
                                          const LintConfig& config) {
  auto m = ParseModule(file, text);
  if (!m) {
    ParseOptions po;
    po.version = RegoVersion::kV0;
    auto m0 = ParseModule(file, text, po);
    if (!m0) return std::unexpected(m.error());
    m = std::move(m0);
  }
  return Linter(*m, text, config, file).Run();
}

}  // namespace rego
