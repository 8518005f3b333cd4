// Recursive-descent parser for modules, queries and terms. Errors inside
// the parser unwind with an internal exception that the entry points turn
// into a rego_parse_error value; nothing escapes this file.
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "rego/ast.h"
#include "rego/lexer.h"
#include "rego/yaml_value.h"

namespace rego {

namespace {

// Carries a syntax error from Parser::Fail up to Guard, which adds the file name and turns it into
// an error value. It also drives backtracking: ParseRuleBody and TryComprBody catch it, put the
// token position and the context stacks back, and try another reading of the same tokens.
struct ParseFailure {
  std::string message;
  int row, col;
};

// These words cannot name a rule or an `every` variable. ParsePrimary is looser: it still accepts
// `in`, `if` and `contains` as variables.
bool IsKeyword(const std::string& s) {
  static const char* kWords[] = {"package",  "import", "default", "else",  "not",
                                 "some",     "every",  "with",    "as",    "if",
                                 "contains", "in",     "true",    "false", "null"};
  for (const char* w : kWords)
    if (s == w) return true;
  return false;
}

TermPtr MakeScalar(Value v, const Location& loc) {
  auto t = std::make_shared<Term>();
  t->kind = TermKind::kScalar;
  t->value = std::move(v);
  t->loc = loc;
  t->ground = true;
  return t;
}

TermPtr MakeVar(std::string name, const Location& loc) {
  auto t = std::make_shared<Term>();
  t->kind = TermKind::kVar;
  t->name = std::move(name);
  t->loc = loc;
  return t;
}

// Builds the term for an operator as a call whose `op` is a ref, the same shape Postfix gives a
// written call. A dotted name is split into a root variable and string keys: "internal.member_2"
// becomes the variable `internal` followed by the string "member_2", while "plus" gives a ref of
// one item.
TermPtr MakeCall(const std::string& op, std::vector<TermPtr> args, const Location& loc) {
  auto t = std::make_shared<Term>();
  t->kind = TermKind::kCall;
  t->loc = loc;
  // ParseBraceInner reads this flag to tell `{a + b | c}`, a set holding a union, from a set
  // comprehension. Calls written as `f(x)` are built in Postfix, which does not set it.
  t->infix = true;
  auto r = std::make_shared<Term>();
  r->kind = TermKind::kRef;
  r->loc = loc;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t dot = op.find('.', start);
    std::string part = op.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (first)
      r->items.push_back(MakeVar(part, loc));
    else
      r->items.push_back(MakeScalar(Value::Str(part), loc));
    first = false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  t->op = r;
  t->items = std::move(args);
  return t;
}

// Works on a finished token list by recursive descent. Two stacks carry context down the calls:
// the top of `nl_` says whether a line break ends an expression, the top of `list_` whether a
// comma separates items. A method that changes either pushes on entry and pops on normal exit; a
// throw skips the pops, so code that catches ParseFailure must cut both stacks back to their saved
// sizes.
class Parser {
 public:
  // The token list must not be empty and must end in a kEof token: Peek indexes from the last
  // element, and the parsing loops run until they see kEof.
  Parser(std::shared_ptr<const std::string> file, std::vector<Token> toks, const ParseOptions& o)
      : file_(std::move(file)), t_(std::move(toks)), opts_(o) {
    v1_ = o.version == RegoVersion::kV1;
  }

  Module ParseModule() {
    Module m;
    m.file = *file_;
    if (!IsIdent("package")) Fail(Peek(), "package expected");
    m.package_loc = Loc(Peek());
    Next();
    TermPtr ref = ParseTermPostfix();
    // A leading `data` is dropped, so `package data.foo` and `package foo` both give ["foo"]. A
    // bare `package data` leaves nothing and is refused by the next check.
    m.package = StaticPath(ref, /*allow_data_root=*/false);
    if (m.package.empty()) Fail(Peek(), "invalid package path");
    // Imports may follow rules; each one holds for the whole module.
    while (Peek().kind != Tok::kEof) {
      if (IsIdent("import")) {
        m.imports.push_back(ParseImport());
        continue;
      }
      if (IsIdent("package")) Fail(Peek(), "unexpected package keyword");
      m.rules.push_back(ParseRule());
      // ParseRule returns one rule but may leave further v0 bodies in more_rules_. They are moved
      // out before the next rule is parsed, which keeps m.rules in source order and stops them
      // from being added again.
      for (auto& more : more_rules_) m.rules.push_back(std::move(more));
      more_rules_.clear();
    }
    m.rego_v1 = v1_;
    return m;
  }

  // StaticPath serves to check the path and to find the default alias; the import keeps the parsed
  // term itself. `import data.foo.bar` gets the alias "bar", and `import data.foo.bar as b` gets
  // "b".
  Import ParseImport() {
    Import im;
    im.loc = Loc(Peek());
    Next();
    im.path = ParseTermPostfix();
    auto path = StaticPath(im.path, true);
    if (path.empty()) Fail(Peek(), "invalid import path");
    if (path[0] != "data" && path[0] != "input" && path[0] != "future" && path[0] != "rego")
      Fail(Peek(), "unexpected import path, must begin with one of: {data, future, input, rego}");
    // Switches the parser to v1 rules from this point on, whatever version the options asked for.
    // No code switches it back, and ParseModule copies the final state into m.rego_v1.
    if (path[0] == "rego" && path.size() == 2 && path[1] == "v1") v1_ = true;
    if (IsIdent("as")) {
      Next();
      if (Peek().kind != Tok::kIdent) Fail(Peek(), "import alias expected");
      im.alias = Next().text;
    } else {
      im.alias = path.back();
    }
    return im;
  }

  // Expressions are separated by `;` or a line break, and stray semicolons are skipped, so `a; ;
  // b` has two expressions. Text with no expression at all is an error rather than an empty body.
  Body ParseQueryBody() {
    nl_.push_back(true);
    Body b;
    while (Peek().kind != Tok::kEof) {
      if (IsPunct(";")) {
        Next();
        continue;
      }
      if (!b.empty() && !Peek().nl_before && !PrevIsPunct(";")) Fail(Peek(), "unexpected token");
      b.push_back(ParseLiteral());
    }
    if (b.empty()) Fail(Peek(), "empty query");
    return b;
  }

  // Line breaks have no meaning here, and parsing starts at level 1, so `=` and `:=` are not
  // accepted at the top. The whole text must be used up: whatever follows the term is an error.
  TermPtr ParseSingleTerm() {
    nl_.push_back(false);
    TermPtr t = ParseExpr(1);
    if (Peek().kind != Tok::kEof) Fail(Peek(), "unexpected token after term");
    return t;
  }

 private:
  // Leaves the parser by exception and does not touch `p_`, `nl_` or `list_`. TryComprBody relies
  // on this to learn where parsing stopped.
  [[noreturn]] void Fail(const Token& t, std::string msg) {
    throw ParseFailure{std::move(msg), t.row, t.col};
  }
  Location Loc(const Token& t) const { return Location{file_, t.row, t.col}; }
  // Looking past the end yields the last token, so callers may test several tokens ahead, as
  // ParsePrimary does for `set()`, without a bounds check.
  const Token& Peek(size_t k = 0) const {
    size_t i = std::min(p_ + k, t_.size() - 1);
    return t_[i];
  }
  // Returns the token that was current before the step. At the last token the position stays put.
  // The reference points into `t_`, which does not change after construction, so it stays valid
  // across later calls.
  const Token& Next() {
    const Token& t = t_[p_];
    if (p_ + 1 < t_.size()) ++p_;
    return t;
  }
  bool PrevIsPunct(const char* s) const {
    return p_ > 0 && t_[p_ - 1].kind == Tok::kPunct && t_[p_ - 1].text == s;
  }
  bool IsPunct(const char* s, size_t k = 0) const {
    return Peek(k).kind == Tok::kPunct && Peek(k).text == s;
  }
  bool IsIdent(const char* s, size_t k = 0) const {
    return Peek(k).kind == Tok::kIdent && Peek(k).text == s;
  }
  // Consumes the punctuation token `s` or fails at the current token.
  void Expect(const char* s) {
    if (!IsPunct(s)) Fail(Peek(), fmt::format("expected {}", s));
    Next();
  }
  // A line break ends the expression when parsing a body, unless the next
  // line starts with an infix operator: the reference reads on across the
  // break, so `y = {1}` with `| {2}` on the next line is one expression.
  bool Stops() const { return nl_.back() && Peek().nl_before && !InfixAhead(); }
  // The list leaves out `=`, `:=`, `in` and `,`, so none of these carries an expression over a
  // line break in a body. `-` is in it: `x` followed by a line that starts with `-1` reads as the
  // subtraction `x - 1`.
  bool InfixAhead() const {
    if (Peek().kind != Tok::kPunct) return false;
    static const char* kOps[] = {"|",  "&",  "+", "-", "*",  "/", "%",
                                 "==", "!=", "<", ">", "<=", ">="};
    for (const char* op : kOps)
      if (Peek().text == op) return true;
    return false;
  }
  // True when no space or comment stands between the previous token and this one. Postfix and rule
  // heads need it to tell `p[x]`, an index, from `p [x]`, where the bracket starts something new.
  bool Adjacent() const { return p_ > 0 && t_[p_ - 1].end == Peek().offset; }

  // Bounds recursion for as long as the object lives. It counts guarded calls rather than
  // brackets: one pair of parentheses passes through ParseExpr levels 1 to 7 and ParsePrimary, so
  // each nested pair adds 8 to depth_.
  struct Depth {
    Parser* p;
    explicit Depth(Parser* pp) : p(pp) {
      if (++p->depth_ > p->opts_.max_depth) p->Fail(p->Peek(), "nesting depth limit exceeded");
    }
    ~Depth() { --p->depth_; }
  };

  // Turns a variable or a ref with only string keys into its list of names, for instance
  // `a.b["c"]` into ["a", "b", "c"]. An empty result means the term is no such path, for example
  // `a[0]` or a ref on a call, and the callers treat it as an error.
  std::vector<std::string> StaticPath(const TermPtr& t, bool allow_any_root) {
    std::vector<std::string> out;
    if (t->kind == TermKind::kVar) {
      out.push_back(t->name);
    } else if (t->kind == TermKind::kRef && t->items[0]->kind == TermKind::kVar) {
      out.push_back(t->items[0]->name);
      for (size_t i = 1; i < t->items.size(); ++i) {
        if (!t->items[i]->IsString()) return {};
        out.push_back(t->items[i]->value.AsString());
      }
    } else {
      return {};
    }
    // `out` has at least one name here, because the branches above either pushed the root or
    // returned.
    if (!allow_any_root && out[0] == "data") out.erase(out.begin());
    return out;
  }

  // Reads the head, settles the rule's kind, then reads the bodies and the else chain. The kind
  // depends on the whole head, so it is decided after arguments, `contains` and value have been
  // seen, and before the body, since the default and else checks use it.
  std::shared_ptr<Rule> ParseRule() {
    auto r = std::make_shared<Rule>();
    r->loc = Loc(Peek());
    if (IsIdent("default")) {
      r->is_default = true;
      Next();
    }
    if (Peek().kind != Tok::kIdent || IsKeyword(Peek().text))
      Fail(Peek(), "unexpected token, expected rule head");
    r->head.name = Next().text;
    // From here to the matching pop a line break ends the head and its value; brackets and
    // argument lists push false on top so that they may span lines.
    nl_.push_back(true);
    // Head reference.
    while (Adjacent() && (IsPunct(".") || IsPunct("["))) {
      if (IsPunct(".")) {
        Next();
        if (Peek().kind != Tok::kIdent) Fail(Peek(), "expected identifier");
        r->head.ref.push_back(MakeScalar(Value::Str(Peek().text), Loc(Peek())));
        Next();
      } else {
        Next();
        nl_.push_back(false);
        r->head.ref.push_back(ParseExpr(1));
        nl_.pop_back();
        Expect("]");
      }
    }
    bool is_func = false;
    // `add (a, b) := a + b`: a space may stand before the arguments.
    if (IsPunct("(") && !Peek().nl_before) {
      is_func = true;
      Next();
      nl_.push_back(false);
      list_.push_back(true);
      // A trailing comma is accepted, because the loop tests for `)` again after it. With `list_`
      // true, `f(k, v in m)` has two arguments, `k` and `v in m`, rather than one three-part
      // membership test.
      while (!IsPunct(")")) {
        r->head.args.push_back(ParseExpr(1));
        if (IsPunct(","))
          Next();
        else if (!IsPunct(")"))
          Fail(Peek(), "expected , or )");
      }
      nl_.pop_back();
      list_.pop_back();
      Next();
    }
    if (IsIdent("contains") && !Stops()) {
      Next();
      r->kind = RuleKind::kPartialSet;
      r->head.key = ParseExpr(1);
    }
    if ((IsPunct(":=") || IsPunct("=")) && !Stops()) {
      r->head.assign = Next().text == ":=";
      r->head.value = ParseExpr(1);
      r->head.has_value = true;
    }
    // `f() = x` has no arguments to call it with: it is the rule `f = x`.
    if (is_func && !r->head.args.empty())
      r->kind = RuleKind::kFunction;
    else if (!is_func && r->kind != RuleKind::kPartialSet && !r->head.has_value && !v1_ &&
             r->head.ref.size() == 1)
      r->kind = RuleKind::kPartialSet;  // v0: p[x] { ... }, p.q { ... } and p["q"] too
    // Moves the last ref item into the key. In v0, `p[x] { ... }` comes here with the ref [x] and
    // leaves with an empty ref and the key x, the same shape as `p contains x`, which has set its
    // key already.
    if (r->kind == RuleKind::kPartialSet && !r->head.key) {
      r->head.key = r->head.ref.back();
      r->head.ref.pop_back();
    }
    if (r->is_default && (r->kind == RuleKind::kPartialSet || !r->head.has_value))
      Fail(t_[p_ > 0 ? p_ - 1 : 0], "default rules must have a value");
    // A head without a value stands for true. This comes after the default check above, which must
    // still see that no value was written.
    if (!r->head.value) r->head.value = MakeScalar(Value::Bool(true), r->loc);
    if (!r->is_default) ParseRuleBody(r.get(), true);
    // v0: `p { a } { b }` is two rules of one head.
    while (!v1_ && !r->is_default && !r->body.empty() && IsPunct("{")) {
      auto more = CloneRule(r);
      more->loc = Loc(Peek());
      more->annotations = nullptr;
      more->body = ParseBraceBody();
      more->end = Loc(t_[p_ > 0 ? p_ - 1 : 0]);
      more_rules_.push_back(std::move(more));
    }
    nl_.pop_back();
    r->end = Loc(t_[p_ > 0 ? p_ - 1 : 0]);
    // Else chain.
    Rule* tail = r.get();
    while (IsIdent("else")) {
      if (r->is_default) Fail(Peek(), "else keyword cannot be used on default rules");
      if (r->kind != RuleKind::kComplete && r->kind != RuleKind::kFunction)
        Fail(Peek(), "else keyword cannot be used on multi-value rules");
      // An else branch starts as a copy of the first rule, which gives it the same name, ref,
      // arguments and kind. Everything that belongs to one branch is then reset, including the
      // value, which is true unless the branch states another.
      auto e = std::make_shared<Rule>(*r);
      e->loc = Loc(Peek());
      // From the second `else` on, the copied rule already points at the first branch. Keeping
      // that pointer would make the first and second branches refer to each other in a cycle.
      e->else_rule = nullptr;
      e->annotations = nullptr;
      e->body.clear();
      Next();
      nl_.push_back(true);
      e->head.value = MakeScalar(Value::Bool(true), e->loc);
      if ((IsPunct(":=") || IsPunct("=")) && !Stops()) {
        Next();
        e->head.value = ParseExpr(1);
      }
      ParseRuleBody(e.get(), false);
      nl_.pop_back();
      // Appends at the tail, so the branches are linked in source order.
      tail->else_rule = e;
      tail = e.get();
    }
    return r;
  }

  // Accepts three shapes: a braced body, `if` with a single literal, or no body. After `if {` the
  // braces are ambiguous, so up to three readings are tried from the same position: a
  // comprehension, a body, then any one literal. `if {1, 2}` fails as a body at the comma and
  // succeeds as a set literal.
  void ParseRuleBody(Rule* r, bool allow_none) {
    // No rule starts with `if` or `{`: on the next line they still open the
    // rule's body, as the reference reads them.
    bool saw_if = false;
    if (IsIdent("if")) {
      Next();
      saw_if = true;
    }
    if (IsPunct("{")) {
      if (!saw_if && v1_) Fail(Peek(), "`if` keyword is required before rule body");
      if (!saw_if) {
        r->body = ParseBraceBody();
        return;
      }
      // `if {x: i | ...}`: what is not a body is one expression, a
      // comprehension or a literal in braces, as the reference reads it;
      // `if { 1 | 1 }` is a comprehension first.
      size_t at = p_, nl = nl_.size(), list = list_.size();
      try {
        Expr e = ParseLiteral();
        bool compr =
            !e.negated && e.term &&
            (e.term->kind == TermKind::kSetCompr || e.term->kind == TermKind::kObjectCompr);
        // The comprehension must be the whole body. If more follows it on the line, the position
        // is reset and the braces are read as a body instead.
        if (compr && (Peek().nl_before || Peek().kind == Tok::kEof || IsIdent("else"))) {
          r->body.push_back(std::move(e));
          return;
        }
      } catch (const ParseFailure&) {
      }
      p_ = at;
      nl_.resize(nl);
      list_.resize(list);
      std::optional<ParseFailure> as_body;
      try {
        r->body = ParseBraceBody();
        return;
      } catch (const ParseFailure& f) {
        as_body = f;
        p_ = at;
        nl_.resize(nl);
        list_.resize(list);
      }
      // Neither: the body's error is the one to show.
      try {
        r->body.push_back(ParseLiteral());
      } catch (const ParseFailure&) {
        throw *as_body;
      }
      return;
    }
    if (saw_if) {
      r->body.push_back(ParseLiteral());
      return;
    }
    if (!allow_none) {
      // "else = x" with no body is true.
    }
    // v0: `r["s"] p1 { ... }`, a rule without a body and another after it.
    bool next_rule = !v1_ && Peek().kind == Tok::kIdent;
    if (!Stops() && Peek().kind != Tok::kEof && !IsIdent("else") && !next_rule)
      Fail(Peek(), "unexpected token after rule head");
    if (r->kind == RuleKind::kPartialSet && !r->head.has_value && v1_ && r->head.key &&
        r->body.empty() && false) {
    }
  }

  // Pushes a true `nl_` so that line breaks separate the expressions even when the braces stand
  // inside brackets, where breaks are ignored. An empty `{}` is refused, with the error placed at
  // the closing brace.
  Body ParseBraceBody() {
    Depth d(this);
    Expect("{");
    nl_.push_back(true);
    Body b;
    while (!IsPunct("}")) {
      if (Peek().kind == Tok::kEof) Fail(Peek(), "unexpected eof, expected }");
      if (IsPunct(";")) {
        Next();
        continue;
      }
      if (!b.empty() && !Peek().nl_before && !PrevIsPunct(";"))
        Fail(Peek(), "unexpected token, expected ; or newline");
      b.push_back(ParseLiteral());
    }
    nl_.pop_back();
    Next();
    if (b.empty()) Fail(t_[p_ - 1], "found empty body");
    return b;
  }

  // A comprehension's body, or null when what follows the bar is no body
  // but the rest of a collection (a comma-separated item): the parser is
  // then back after the bar. Any other fault is the body's.
  std::shared_ptr<Body> TryComprBody(const char* close) {
    size_t at = p_, nl = nl_.size(), list = list_.size();
    try {
      return ParseComprBody(close);
    } catch (const ParseFailure&) {
      // Must be read before the reset below: the throw left `p_` at the token where parsing gave
      // up, and that token decides between null and an error.
      size_t failed_at = p_;
      p_ = at;
      nl_.resize(nl);
      list_.resize(list);
      // Only a comma where the body wanted its next expression reads as a
      // collection's items.
      if (failed_at < t_.size() && t_[failed_at].kind == Tok::kPunct && t_[failed_at].text == ",")
        return nullptr;
      throw;
    }
  }

  // Body of a comprehension up to the closing bracket.
  std::shared_ptr<Body> ParseComprBody(const char* close) {
    nl_.push_back(true);
    auto b = std::make_shared<Body>();
    while (!IsPunct(close)) {
      if (Peek().kind == Tok::kEof) Fail(Peek(), fmt::format("unexpected eof, expected {}", close));
      if (IsPunct(";")) {
        Next();
        continue;
      }
      if (!b->empty() && !Peek().nl_before && !PrevIsPunct(";"))
        Fail(Peek(), "unexpected token in comprehension body");
      b->push_back(ParseLiteral());
    }
    nl_.pop_back();
    Next();
    if (b->empty()) Fail(t_[p_ - 1], "found empty comprehension body");
    return b;
  }

  // A literal begins a fresh comma context. Inside an array comprehension the enclosing `list_`
  // entry is true, and without this push `k, v in m` in its body would stop at the comma.
  Expr ParseLiteral() {
    list_.push_back(false);
    Expr e = ParseLiteralInner();
    list_.pop_back();
    return e;
  }
  Expr ParseLiteralInner() {
    Depth d(this);
    Expr e;
    e.loc = Loc(Peek());
    if (IsIdent("some")) {
      Next();
      std::vector<TermPtr> terms;
      // Level 2 sits just below membership, so the term ends before `in` and before a comma. `some
      // k, v in m` gives the terms k and v, with k as the key and v as the value; with no `in`,
      // the terms must all be plain variables and are declared.
      terms.push_back(ParseExpr(2));
      while (IsPunct(",") && !Stops()) {
        Next();
        terms.push_back(ParseExpr(2));
      }
      if (IsIdent("in") && !Stops()) {
        Next();
        if (terms.size() > 2) Fail(Peek(), "unexpected , in some declaration");
        e.kind = ExprKind::kSomeIn;
        if (terms.size() == 2) e.key = terms[0];
        e.val = terms.back();
        e.domain = ParseExpr(2);
      } else {
        e.kind = ExprKind::kSome;
        for (auto& t : terms)
          if (!t->IsVar()) Fail(Peek(), "expected var in some declaration");
        e.vars = std::move(terms);
      }
      ParseWiths(&e);
      return e;
    }
    if (IsIdent("every")) {
      Next();
      std::vector<TermPtr> terms;
      auto var = [&] {
        if (Peek().kind != Tok::kIdent || IsKeyword(Peek().text))
          Fail(Peek(), "expected var in every");
        // Taken before Next in a statement of its own, because the order in which function
        // arguments are evaluated is not fixed.
        Location l = Loc(Peek());
        return MakeVar(Next().text, l);
      };
      terms.push_back(var());
      if (IsPunct(",")) {
        Next();
        terms.push_back(var());
      }
      if (!IsIdent("in")) Fail(Peek(), "expected in keyword");
      Next();
      e.kind = ExprKind::kEvery;
      if (terms.size() == 2) e.key = terms[0];
      e.val = terms.back();
      e.domain = ParseExpr(2);
      e.body = std::make_shared<Body>(ParseBraceBody());
      ParseWiths(&e);
      return e;
    }
    if (IsIdent("not")) {
      Next();
      e.negated = true;
    }
    // The one place that parses at level 0, so `=` and `:=` are operators at the top of a literal
    // but not inside parentheses, arguments or collections.
    e.term = ParseExpr(0);
    ParseWiths(&e);
    return e;
  }

  void ParseWiths(Expr* e) {
    // "with" cannot start an expression, so it may follow a line break.
    while (IsIdent("with")) {
      WithModifier w;
      w.loc = Loc(Peek());
      Next();
      // The target is read as a plain postfix term such as `input.user`, without operators. The
      // value is a full level 1 expression, and it ends at the next `with`, which no operator
      // level takes.
      w.target = ParseTermPostfix();
      if (!IsIdent("as")) Fail(Peek(), "expected as keyword");
      Next();
      w.value = ParseExpr(1);
      e->withs.push_back(std::move(w));
    }
  }

  // Precedence levels: 0 assignment/unification, 1 membership, 2 comparison,
  // 3 union, 4 intersection, 5 additive, 6 multiplicative.
  TermPtr ParseExpr(int level, bool no_or = false) {
    Depth d(this);
    if (level >= 7) return ParseUnary();
    TermPtr lhs = ParseExpr(level + 1, no_or);
    while (!Stops()) {
      const Token& t = Peek();
      std::string op;
      if (level == 0 && t.kind == Tok::kPunct && (t.text == "=" || t.text == ":=")) {
        op = t.text == "=" ? "eq" : "assign";
        Location l = Loc(t);
        Next();
        TermPtr rhs = ParseExpr(1, no_or);
        // Returns at once instead of looping, so a second `=` or `:=` stays unread for the caller
        // to deal with.
        return MakeCall(op, {lhs, rhs}, l);
      }
      if (level == 1 && t.kind == Tok::kIdent && t.text == "in") {
        Location l = Loc(t);
        Next();
        TermPtr rhs = ParseExpr(2, no_or);
        lhs = MakeCall("internal.member_2", {lhs, rhs}, l);
        continue;
      }
      // The comma belongs to the expression only when `in` follows the second term. If it does
      // not, the position goes back to the comma and the second term is dropped, to be parsed
      // again by whoever handles the comma. Inside a list, `[(k, v in m)]` still works because the
      // parentheses push false.
      if (level == 1 && t.kind == Tok::kPunct && t.text == "," && !list_.back()) {
        // "k, v in coll" outside of a comma-separated list.
        size_t save = p_;
        Location l = Loc(t);
        Next();
        TermPtr mid = ParseExpr(2, no_or);
        if (IsIdent("in") && !Stops()) {
          Next();
          TermPtr rhs = ParseExpr(2, no_or);
          lhs = MakeCall("internal.member_3", {lhs, mid, rhs}, l);
          continue;
        }
        p_ = save;
        break;
      }
      if (t.kind != Tok::kPunct) break;
      const std::string& s = t.text;
      if (level == 2) {
        if (s == "==")
          op = "equal";
        else if (s == "!=")
          op = "neq";
        else if (s == "<")
          op = "lt";
        else if (s == "<=")
          op = "lte";
        else if (s == ">")
          op = "gt";
        else if (s == ">=")
          op = "gte";
      } else if (level == 3 && s == "|" && !no_or) {
        op = "or";
      } else if (level == 4 && s == "&") {
        op = "and";
      } else if (level == 5 && (s == "+" || s == "-")) {
        op = s == "+" ? "plus" : "minus";
      } else if (level == 6 && (s == "*" || s == "/" || s == "%")) {
        op = s == "*" ? "mul" : s == "/" ? "div" : "rem";
      }
      if (op.empty()) break;
      Location l = Loc(t);
      Next();
      TermPtr rhs = ParseExpr(level + 1, no_or);
      lhs = MakeCall(op, {lhs, rhs}, l);
      if (level == 2) {
        // Comparisons do not chain.
        continue;
      }
    }
    return lhs;
  }

  // A minus directly before a number makes a negative literal: `-5` is one scalar. Otherwise it
  // becomes a subtraction from zero, so `-x` is minus(0, x) and `- 5` is minus(0, 5). In `a -1`
  // the minus is taken as an infix operator by ParseExpr before this method sees it.
  TermPtr ParseUnary() {
    if (IsPunct("-")) {
      const Token& minus = Peek();
      Location l = Loc(minus);
      if (Peek(1).kind == Tok::kNumber && Peek(1).offset == minus.end) {
        Next();
        auto n = Number::Parse("-" + Next().text);
        if (!n) Fail(minus, "invalid number");
        return Postfix(MakeScalar(Value::Num(*n), l));
      }
      Next();
      TermPtr operand = ParseUnary();
      return MakeCall("minus", {MakeScalar(Value::Int(0), l), operand}, l);
    }
    return ParseTermPostfix();
  }

  TermPtr ParseTermPostfix() { return Postfix(ParsePrimary()); }

  // Applies `.name`, `[key]` and `(args)` for as long as they touch the term, wrapping it step by
  // step. `f(x)[0]` becomes a ref whose base is the call. A second call directly on a call result
  // is not taken, because IsName accepts only variables and refs with string keys.
  TermPtr Postfix(TermPtr t) {
    while (Adjacent()) {
      if (IsPunct(".")) {
        Next();
        if (Peek().kind != Tok::kIdent) Fail(Peek(), "expected identifier after .");
        t = AppendRef(t, MakeScalar(Value::Str(Peek().text), Loc(Peek())));
        Next();
      } else if (IsPunct("[")) {
        Next();
        nl_.push_back(false);
        TermPtr k = ParseExpr(1);
        nl_.pop_back();
        Expect("]");
        t = AppendRef(t, k);
      } else if (IsPunct("(") && IsName(t)) {
        Location l = t->loc;
        Next();
        nl_.push_back(false);
        list_.push_back(true);
        std::vector<TermPtr> args;
        while (!IsPunct(")")) {
          if (Peek().kind == Tok::kEof) Fail(Peek(), "unexpected eof in call");
          args.push_back(ParseExpr(1));
          if (IsPunct(","))
            Next();
          else if (!IsPunct(")"))
            Fail(Peek(), "expected , or )");
        }
        nl_.pop_back();
        list_.pop_back();
        Next();
        auto c = std::make_shared<Term>();
        c->kind = TermKind::kCall;
        c->loc = l;
        // A bare function name is wrapped in a ref of one item, so that `op` is a ref for `f(x)`
        // as well as for `a.f(x)`.
        if (t->kind == TermKind::kVar) {
          auto r = std::make_shared<Term>();
          r->kind = TermKind::kRef;
          r->loc = l;
          r->items.push_back(t);
          t = r;
        }
        c->op = t;
        c->items = std::move(args);
        t = c;
      } else {
        break;
      }
    }
    return t;
  }

  static bool IsName(const TermPtr& t) {
    if (t->kind == TermKind::kVar) return true;
    if (t->kind != TermKind::kRef || t->items[0]->kind != TermKind::kVar) return false;
    for (size_t i = 1; i < t->items.size(); ++i)
      if (!t->items[i]->IsString()) return false;
    return true;
  }

  // Extends a ref by copying it, so the term passed in is left unchanged. Refs stay flat: `a.b.c`
  // is one ref of three items rather than a ref inside a ref. Any other term becomes the base of a
  // new ref.
  static TermPtr AppendRef(TermPtr t, TermPtr k) {
    if (t->kind == TermKind::kRef) {
      auto r = std::make_shared<Term>(*t);
      r->items.push_back(std::move(k));
      return r;
    }
    auto r = std::make_shared<Term>();
    r->kind = TermKind::kRef;
    r->loc = t->loc;
    r->items.push_back(std::move(t));
    r->items.push_back(std::move(k));
    return r;
  }

  TermPtr ParsePrimary() {
    Depth d(this);
    const Token& t = Peek();
    Location l = Loc(t);
    switch (t.kind) {
      case Tok::kNumber: {
        auto n = Number::Parse(t.text);
        if (!n) Fail(t, "invalid number");
        Next();
        return MakeScalar(Value::Num(*n), l);
      }
      case Tok::kString:
      case Tok::kRawString: {
        std::string s = t.text;
        Next();
        return MakeScalar(Value::Str(std::move(s)), l);
      }
      case Tok::kTemplate:
        return ParseTemplate();
      case Tok::kIdent: {
        if (t.text == "true" || t.text == "false") {
          Next();
          return MakeScalar(Value::Bool(t.text == "true"), l);
        }
        if (t.text == "null") {
          Next();
          return MakeScalar(Value::Null(), l);
        }
        // The empty set needs this form because `{}` is the empty object. The parenthesis must
        // follow directly after the word.
        if (t.text == "set" && IsPunct("(", 1) && IsPunct(")", 2) && Peek(1).offset == t.end) {
          Next();
          Next();
          Next();
          auto s = std::make_shared<Term>();
          s->kind = TermKind::kSet;
          s->loc = l;
          return s;
        }
        // These three may serve as names in a term, which lets a call such as `contains(s, "x")`
        // parse.
        if (IsKeyword(t.text) && t.text != "in" && t.text != "if" && t.text != "contains")
          Fail(t, fmt::format("unexpected {} keyword", t.text));
        std::string name = t.text;
        Next();
        return MakeVar(std::move(name), l);
      }
      case Tok::kPunct:
        break;
      case Tok::kEof:
        Fail(t, "unexpected eof");
    }
    if (t.text == "(") {
      Next();
      // Parentheses suspend both contexts: line breaks inside are ignored, and a comma may again
      // belong to `k, v in m` even within a list.
      nl_.push_back(false);
      list_.push_back(false);
      TermPtr e = ParseExpr(1);
      list_.pop_back();
      nl_.pop_back();
      Expect(")");
      return e;
    }
    if (t.text == "[") return ParseArray();
    if (t.text == "{") return ParseBrace();
    Fail(t, fmt::format("unexpected {} token", t.text));
  }

  // Keeps the `list_` push and pop in one place, as the inner method has several returns.
  // ParseBrace does the same.
  TermPtr ParseArray() {
    list_.push_back(true);
    TermPtr r = ParseArrayInner();
    list_.pop_back();
    return r;
  }
  TermPtr ParseBrace() {
    list_.push_back(true);
    TermPtr r = ParseBraceInner();
    list_.pop_back();
    return r;
  }
  TermPtr ParseArrayInner() {
    Location l = Loc(Peek());
    Next();
    nl_.push_back(false);
    auto a = std::make_shared<Term>();
    a->kind = TermKind::kArray;
    a->loc = l;
    if (IsPunct("]")) {
      Next();
      nl_.pop_back();
      return a;
    }
    size_t start = p_;
    // A comprehension's head is one term: `[a & b | c]` is an array, whose
    // item is `(a & b) | c`, as the reference reads it.
    TermPtr first = ParseUnary();
    if (IsPunct("|")) {
      Next();
      // `[x | y, 5]` has no body after the bar: as the reference reads it,
      // it is an array whose first item is the union `x | y`.
      if (auto body = TryComprBody("]")) {
        a->kind = TermKind::kArrayCompr;
        a->val = first;
        a->body = std::move(body);
        nl_.pop_back();
        return a;
      }
    }
    // Neither reading as a comprehension held, so the first item is parsed again from the start,
    // this time with all operators. The term read above is dropped.
    p_ = start;
    first = ParseExpr(1);
    a->items.push_back(first);
    while (IsPunct(",")) {
      Next();
      if (IsPunct("]")) break;
      a->items.push_back(ParseExpr(1));
    }
    Expect("]");
    nl_.pop_back();
    return a;
  }

  // Decides between object, set and the two comprehensions by what follows the first expression.
  // That expression is read with no_or, so that a bar after it is still there to be looked at.
  TermPtr ParseBraceInner() {
    Location l = Loc(Peek());
    Next();
    nl_.push_back(false);
    auto o = std::make_shared<Term>();
    o->loc = l;
    o->kind = TermKind::kObject;
    if (IsPunct("}")) {
      Next();
      nl_.pop_back();
      return o;
    }
    size_t start = p_;
    TermPtr first = ParseExpr(1, true);
    if (IsPunct(":")) {
      Next();
      // The first value also leaves a bar unread, and a bar here begins an object comprehension
      // with no way back to a plain object. Values of later pairs are read in full and may contain
      // unions.
      TermPtr v = ParseExpr(1, true);
      if (IsPunct("|")) {
        Next();
        o->kind = TermKind::kObjectCompr;
        o->key = first;
        o->val = v;
        o->body = ParseComprBody("}");
        nl_.pop_back();
        return o;
      }
      // Keys and values alternate in one flat list: `{"a": 1, "b": 2}` has the items "a", 1, "b",
      // 2.
      o->items.push_back(first);
      o->items.push_back(v);
      while (IsPunct(",")) {
        Next();
        if (IsPunct("}")) break;
        o->items.push_back(ParseExpr(1));
        Expect(":");
        o->items.push_back(ParseExpr(1));
      }
      Expect("}");
      nl_.pop_back();
      return o;
    }
    // As in arrays, a head with an operator makes no comprehension.
    bool one_term = !(first->kind == TermKind::kCall && first->infix);
    if (IsPunct("|") && one_term) {
      Next();
      if (auto body = TryComprBody("}")) {
        o->kind = TermKind::kSetCompr;
        o->val = first;
        o->body = std::move(body);
        nl_.pop_back();
        return o;
      }
      // `{x | y, 5}` ends up here: the bar was a union after all, so the first item is read again
      // with `|` allowed.
      p_ = start;
      first = ParseExpr(1);
    } else if (IsPunct("|")) {
      p_ = start;
      first = ParseExpr(1);
    }
    o->kind = TermKind::kSet;
    o->items.push_back(first);
    while (IsPunct(",")) {
      Next();
      if (IsPunct("}")) break;
      o->items.push_back(ParseExpr(1));
    }
    Expect("}");
    nl_.pop_back();
    return o;
  }

  // Splits a template string into literal pieces and parsed expressions. The first character of
  // the token text is the opening quote, which tells whether backslash escapes apply; the rest is
  // the content.
  TermPtr ParseTemplate() {
    const Token& tok = Peek();
    Location l = Loc(tok);
    std::string raw = tok.text.substr(1);
    bool quoted = tok.text[0] == '"';
    Next();
    auto t = std::make_shared<Term>();
    t->kind = TermKind::kTemplate;
    t->loc = l;
    std::string lit;
    // Runs before each expression and once at the end, even when the piece is empty, so items
    // strictly alternate and begin and end with a string. `a{x}{y}` gives "a", x, "", y, "": n
    // expressions make 2n + 1 items.
    auto flush = [&] {
      t->items.push_back(MakeScalar(Value::Str(lit), l));
      lit.clear();
    };
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quoted && c == '\\' && i + 1 < raw.size()) {
        char e = raw[++i];
        switch (e) {
          case 'n':
            lit += '\n';
            break;
          case 't':
            lit += '\t';
            break;
          case 'r':
            lit += '\r';
            break;
          // An escaped brace is literal text. It is handled here, before the test for `{` below,
          // so it does not open an expression.
          case '{':
            lit += '{';
            break;
          case '}':
            lit += '}';
            break;
          default:
            lit += e;
        }
        continue;
      }
      if (c == '{') {
        int depth = 1;
        size_t j = i + 1;
        while (j < raw.size() && depth > 0) {
          if (raw[j] == '{')
            ++depth;
          else if (raw[j] == '}')
            --depth;
          // Stops on the matching brace rather than after it, so that setting `i = j` and the
          // loop's own step continue just past it. Nested braces, as in `{ {1, 2} }`, are counted
          // and stay in the expression.
          if (depth > 0) ++j;
        }
        if (j >= raw.size()) Fail(tok, "unterminated template expression");
        flush();
        // The lexer keeps a view of its text: the text outlives it.
        const std::string expr = raw.substr(i + 1, j - i - 1);
        Lexer lx(file_, expr);
        std::vector<Token> toks;
        std::vector<Comment> cms;
        if (auto st = lx.Run(&toks, &cms); !st) Fail(tok, "invalid template expression");
        Parser sub(file_, std::move(toks), opts_);
        // The inner parser goes on counting from the current depth, so templates nested in
        // templates share one limit.
        sub.depth_ = depth_;
        sub.nl_.push_back(false);
        TermPtr e = sub.ParseExpr(1);
        // The braces must hold exactly one expression; leftover tokens are an error, reported at
        // the template itself.
        if (sub.Peek().kind != Tok::kEof) Fail(tok, "invalid template expression");
        t->items.push_back(e);
        i = j;
        continue;
      }
      lit += c;
    }
    flush();
    return t;
  }

  std::shared_ptr<const std::string> file_;
  // Not changed after construction. Token references held across Next, as in ParsePrimary and
  // ParseExpr, depend on that.
  std::vector<Token> t_;
  ParseOptions opts_;
  size_t p_ = 0;
  int depth_ = 0;
  // Starts from the options and may turn true during parsing at `import rego.v1`.
  bool v1_ = true;
  // Top is true where a comma separates items. The initial entry keeps back() valid, and the same
  // holds for `nl_`.
  std::vector<bool> list_{false};
  std::vector<bool> nl_{true};
  std::vector<std::shared_ptr<Rule>> more_rules_;  // further bodies of the last rule (v0)
};

// METADATA comment blocks attach to the rule or package on the next line.
void AttachAnnotations(Module* m, const std::vector<Comment>& comments) {
  for (size_t i = 0; i < comments.size(); ++i) {
    std::string_view text = comments[i].text;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text != "METADATA") continue;
    int row = comments[i].loc.row;
    std::string yaml;
    size_t j = i + 1;
    for (; j < comments.size() && comments[j].loc.row == row + int(j - i); ++j) {
      std::string line = comments[j].text;
      // Removes just the one space that usually follows the comment sign. Deeper indentation has
      // meaning in YAML and must survive.
      if (!line.empty() && line[0] == ' ') line.erase(0, 1);
      yaml += line + "\n";
    }
    int next_row = row + int(j - i);
    auto ann = std::make_shared<Annotations>();
    ann->loc = comments[i].loc;
    try {
      YAML::Node n = YAML::Load(yaml);
      ann->raw = YamlToValue(n);
      // A value that does not convert to a boolean counts as false instead of throwing.
      if (n.IsMap() && n["entrypoint"]) ann->entrypoint = n["entrypoint"].as<bool>(false);
    } catch (const std::exception&) {
      // A malformed block is ignored rather than failing the module.
    }
    if (m->package_loc.row == next_row) {
      m->package_annotations = ann;
      continue;
    }
    for (auto& r : m->rules) {
      if (r->loc.row == next_row) {
        r->annotations = ann;
        break;
      }
    }
    // Skips the lines of the block just read; the loop's step then moves on to comment j.
    i = j - 1;
  }
}

// Runs a parse and returns its value or the converted failure. ParseFailure holds only row and
// column, so the file name is passed in to complete the location. Other exception types are not
// caught.
template <class F>
auto Guard(const std::shared_ptr<const std::string>& file, F&& f) -> base::Result<decltype(f())> {
  try {
    return f();
  } catch (const ParseFailure& pf) {
    return base::Fail(MakeError("rego_parse_error", pf.message, Location{file, pf.row, pf.col}));
  }
}

// Lexer errors come back as values already and are passed on as they are, so lexing needs no
// Guard.
base::Result<std::vector<Token>> Lex(const std::shared_ptr<const std::string>& file,
                                     std::string_view text, std::vector<Comment>* comments) {
  std::vector<Token> toks;
  Lexer lx(file, text);
  if (auto st = lx.Run(&toks, comments); !st) return std::unexpected(st.error());
  return toks;
}

}  // namespace

base::Result<Module> ParseModule(const std::string& file, std::string_view text,
                                 const ParseOptions& opts) {
  // One shared string names the file in the locations the parser makes, so they stay valid after
  // this function returns.
  auto f = std::make_shared<const std::string>(file);
  std::vector<Comment> comments;
  auto toks = Lex(f, text, &comments);
  if (!toks) return std::unexpected(toks.error());
  auto m = Guard(f, [&] {
    Parser p(f, std::move(*toks), opts);
    return p.ParseModule();
  });
  if (!m) return m;
  // Must come before the comments are moved into the module on the next line, and after parsing,
  // since it matches rows against the finished rules.
  AttachAnnotations(&*m, comments);
  m->comments = std::move(comments);
  return m;
}

// The file name is empty, and comments are collected for the lexer's sake and then discarded, so a
// query carries no annotations.
base::Result<Body> ParseQuery(std::string_view text, const ParseOptions& opts) {
  auto f = std::make_shared<const std::string>("");
  std::vector<Comment> comments;
  auto toks = Lex(f, text, &comments);
  if (!toks) return std::unexpected(toks.error());
  return Guard(f, [&] {
    Parser p(f, std::move(*toks), opts);
    return p.ParseQueryBody();
  });
}

// Uses default options, as a lone term has no rule syntax that would depend on the language
// version.
base::Result<TermPtr> ParseTermText(std::string_view text) {
  auto f = std::make_shared<const std::string>("");
  std::vector<Comment> comments;
  auto toks = Lex(f, text, &comments);
  if (!toks) return std::unexpected(toks.error());
  return Guard(f, [&] {
    Parser p(f, std::move(*toks), ParseOptions{});
    return p.ParseSingleTerm();
  });
}

}  // namespace rego
