/*
 * Prints a parsed Rego module back as text. Format parses the source, as version 1 and then if
 * allowed as version 0, and a Printer walks the package, imports and rules. Const methods turn
 * terms and expressions into strings, with parentheses chosen from operator levels, while Line,
 * Blank and Flush append to one list of lines and share a cursor into the sorted comments. That
 * cursor only moves forward, so source rows have to be handed over in rising order for comments to
 * land beside their code.
 */
#include "rego/format.h"

#include <algorithm>
#include <cctype>

#include "rego/json.h"

namespace rego {

namespace {

bool IsReservedWord(std::string_view s) {
  static const char* kWords[] = {"package", "import",   "default", "else",  "not",
                                 "some",    "every",    "with",    "as",    "in",
                                 "if",      "contains", "true",    "false", "null"};
  for (const char* w : kWords)
    if (s == w) return true;
  return false;
}

bool IsIdent(std::string_view s) {
  if (s.empty() || IsReservedWord(s)) return false;
  // The casts to unsigned char are needed because the cctype functions are undefined for negative
  // char values, which bytes of UTF-8 text can be.
  if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Binding strength of an infix call; calls and plain terms bind tightest.
int Level(const Term& t) {
  // A call written as plus(a, b) has infix unset and stays a call, with no parentheses of its own.
  // The result 100 also covers the three-operand "in", so callers that care test IsMember3 as
  // well.
  if (t.kind != TermKind::kCall || t.items.size() != 2 || t.op->kind != TermKind::kRef || !t.infix)
    return 100;
  std::string op = TermString(*t.op);
  if (op == "eq" || op == "assign") return 0;
  if (op == "internal.member_2") return 1;
  if (op == "equal" || op == "neq" || op == "lt" || op == "lte" || op == "gt" || op == "gte")
    return 2;
  if (op == "or") return 3;
  if (op == "and") return 4;
  if (op == "plus" || op == "minus") return 5;
  if (op == "mul" || op == "div" || op == "rem") return 6;
  return 100;
}

const char* InfixText(const std::string& op) {
  static const std::pair<const char*, const char*> kOps[] = {
      {"eq", "="},   {"assign", ":="}, {"equal", "=="}, {"neq", "!="},
      {"lt", "<"},   {"lte", "<="},    {"gt", ">"},     {"gte", ">="},
      {"plus", "+"}, {"minus", "-"},   {"mul", "*"},    {"div", "/"},
      {"rem", "%"},  {"and", "&"},     {"or", "|"},     {"internal.member_2", "in"}};
  for (auto& [n, s] : kOps)
    if (op == n) return s;
  return nullptr;
}

bool IsMember3(const Term& t) {
  return t.kind == TermKind::kCall && t.items.size() == 3 &&
         TermString(*t.op) == "internal.member_3";
}

// Whether an import's name is the one it gets without "as".
bool IsDefaultAlias(const Import& imp) {
  if (imp.alias.empty()) return true;
  const Term& p = *imp.path;
  if (p.kind == TermKind::kVar) return imp.alias == p.name;
  if (p.kind != TermKind::kRef) return false;
  const Term& last = *p.items.back();
  if (p.items.size() == 1) return last.IsVar() && last.name == imp.alias;
  // For data.a.b the name is the last key, b, so "as b" can be left out.
  return last.IsString() && last.value.AsString() == imp.alias;
}

class Printer {
 public:
  Printer(const Module& m, std::string_view src) : m_(m), src_(src) {
    starts_.push_back(0);
    for (size_t i = 0; i < src.size(); ++i)
      if (src[i] == '\n') starts_.push_back(i + 1);
    comments_ = m.comments;
    std::stable_sort(comments_.begin(), comments_.end(), [](const Comment& a, const Comment& b) {
      return a.loc.row != b.loc.row ? a.loc.row < b.loc.row : a.loc.col < b.loc.col;
    });
    // Without one of these imports, or version 1, "if" and "contains" are not keywords in the
    // module, so the output has to use the older forms.
    for (const auto& imp : m.imports) {
      std::string p = TermString(*imp.path);
      if (p == "rego.v1" || p == "future.keywords" || p == "future.keywords.if") kw_if_ = true;
      if (p == "rego.v1" || p == "future.keywords" || p == "future.keywords.contains")
        kw_contains_ = true;
    }
    if (m.rego_v1) kw_if_ = kw_contains_ = true;
  }

  std::string Run() {
    std::string pkg = "package ";
    for (size_t i = 0; i < m_.package.size(); ++i) {
      const std::string& p = m_.package[i];
      // The reader strips a leading "data" root: a first name that cannot
      // stand alone, or is "data" itself, is written after the root.
      bool first = i == 0;
      if (first && IsIdent(p) && p != "data")
        pkg += p;
      else if (first)
        pkg += IsIdent(p) ? "data." + p : "data[" + Quote(p) + "]";
      else if (IsIdent(p))
        pkg += "." + p;
      else
        pkg += "[" + Quote(p) + "]";
    }
    Line(0, pkg, m_.package_loc.row);
    // An import after rules stays where it is, with the comments around it.
    size_t next_import = 0;
    // Prints the imports that lie above the given row, as one group after a blank line. It is
    // called ahead of each rule and once more at the end, with a row meant to lie past the whole
    // source.
    auto imports_before = [&](int row) {
      bool first = true;
      for (; next_import < m_.imports.size() && m_.imports[next_import].loc.row < row;
           ++next_import) {
        const Import& imp = m_.imports[next_import];
        if (first) Blank(imp.loc.row);
        first = false;
        Line(0, "import " + TermString(*imp.path) + (IsDefaultAlias(imp) ? "" : " as " + imp.alias),
             imp.loc.row);
      }
    };
    for (const auto& r : m_.rules) {
      imports_before(r->loc.row);
      Blank(r->loc.row);
      Rule(*r);
    }
    imports_before(1 << 30);
    Flush(1 << 30, 0);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  static std::string Quote(const std::string& s) {
    std::string out;
    QuoteString(s, &out);
    return out;
  }

  // Comments written before `row`: a comment on the row of the last line
  // stays at its end, the others become lines of their own.
  void Flush(int row, int indent) {
    // The comparison is strict, so a comment on the row of the line about to be printed waits, and
    // is added to the end of that line later.
    while (next_ < comments_.size() && comments_[next_].loc.row < row) {
      const Comment& c = comments_[next_++];
      if (!lines_.empty() && c.loc.row == last_row_ && !last_is_comment_) {
        lines_.back() += " #" + c.text;
      } else {
        // A blank line in the source before a comment stays.
        if (last_row_ > 0 && c.loc.row > last_row_ + 1 && !lines_.empty() && !lines_.back().empty())
          lines_.emplace_back();
        lines_.push_back(std::string(size_t(indent), '\t') + "#" + c.text);
        last_is_comment_ = true;
        last_row_ = c.loc.row;
      }
    }
  }

  // The blank line before a section; comments trailing the previous line stay on it.
  void Blank(int row) {
    // This has to come before the empty line is added, otherwise the trailing comment would end up
    // on that empty line.
    while (next_ < comments_.size() && comments_[next_].loc.row == last_row_ && !last_is_comment_ &&
           comments_[next_].loc.row < row)
      lines_.back() += " #" + comments_[next_++].text;
    lines_.emplace_back();
    // No source row belongs to the blank line; -1 keeps Flush from adding a second one or taking a
    // comment as trailing.
    last_row_ = -1;
    Flush(row, 0);
  }

  void Line(int indent, std::string text, int row) {
    // Row 0 marks a line with no source row, such as the closing brace of an every: no comments
    // are printed ahead of it and last_row_ stays as it was.
    if (row > 0) Flush(row, indent);
    lines_.push_back(std::string(size_t(indent), '\t') + text);
    last_is_comment_ = false;
    if (row > 0) last_row_ = row;
  }

  bool RawAt(const Location& loc) const {
    if (src_.empty() || loc.row <= 0 || size_t(loc.row) > starts_.size()) return false;
    // Rows and columns count from 1, while starts_ holds byte offsets from 0. If row 2 starts at
    // offset 2, column 3 is offset 4.
    size_t off = starts_[size_t(loc.row) - 1] + size_t(loc.col > 0 ? loc.col - 1 : 0);
    return off < src_.size() && src_[off] == '`';
  }

  std::string Scalar(const Term& t) const {
    if (t.value.Is(Kind::kString)) {
      const std::string& s = t.value.AsString();
      // A raw string cannot hold a backtick, so such a value is quoted instead.
      if (RawAt(t.loc) && s.find('`') == std::string::npos) return "`" + s + "`";
    }
    if (t.value.Is(Kind::kNumber) && t.value.AsNumber().WrittenAsFloat()) return FloatText(t);
    return t.value.ToString();
  }

  // A number written with a fraction or an exponent keeps its text: sprintf
  // formats such a number as a float, "2.0" and "2" apart.
  std::string FloatText(const Term& t) const {
    const Number& n = t.value.AsNumber();
    if (!src_.empty() && t.loc.row > 0 && size_t(t.loc.row) <= starts_.size()) {
      size_t off = starts_[size_t(t.loc.row) - 1] + size_t(t.loc.col > 0 ? t.loc.col - 1 : 0);
      size_t end = off;
      // Takes digits, dots, exponent letters and a sign at the start or right after an exponent
      // letter: 1e-3 is taken whole, while 1-3 stops at the minus.
      while (end < src_.size()) {
        char c = src_[end];
        bool sign =
            (c == '-' || c == '+') && (end == off || src_[end - 1] == 'e' || src_[end - 1] == 'E');
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' &&
            !sign)
          break;
        ++end;
      }
      std::string raw(src_.substr(off, end - off));
      // The text is kept only if it parses to the same number, which guards against a location
      // that does not point at the literal.
      if (auto parsed = Number::Parse(raw); parsed && Number::Compare(*parsed, n) == 0) return raw;
    }
    std::string text = n.ToString();
    return n.IsInt() ? text + ".0" : text;
  }

  // A term where a list item is expected: unification and "k, v in x" need parentheses.
  std::string Item(const Term& t) const {
    if (Level(t) <= 0 || IsMember3(t)) return "(" + T(t) + ")";
    return T(t);
  }
  // For places that take a single operand, such as the head of a reference, a with value or the
  // parts of "in". So (a + b)[0] keeps its parentheses.
  std::string Tight(const Term& t) const {
    return Level(t) < 100 || IsMember3(t) ? "(" + T(t) + ")" : T(t);
  }

  std::string List(const std::vector<TermPtr>& items, size_t from = 0) const {
    std::string out;
    for (size_t i = from; i < items.size(); ++i) {
      if (i > from) out += ", ";
      out += Item(*items[i]);
    }
    return out;
  }

  // The string keys a and b-c and a variable i give .a["b-c"][i]. T starts at 1 because item 0 is
  // the head; Head starts at 0 because the rule name is kept apart.
  std::string RefPath(const std::vector<TermPtr>& items, size_t from) const {
    std::string out;
    for (size_t i = from; i < items.size(); ++i) {
      const Term& k = *items[i];
      if (k.IsString() && IsIdent(k.value.AsString()))
        out += "." + k.value.AsString();
      else
        out += "[" + Item(k) + "]";
    }
    return out;
  }

  std::string T(const Term& t) const {
    switch (t.kind) {
      case TermKind::kScalar:
        return Scalar(t);
      case TermKind::kVar:
        return t.wildcard ? "_" : t.name;
      case TermKind::kRef:
        return Tight(*t.items[0]) + RefPath(t.items, 1);
      case TermKind::kArray:
        return "[" + List(t.items) + "]";
      case TermKind::kSet:
        // {} would be read as an empty object, so the empty set needs its own form.
        return t.items.empty() ? "set()" : "{" + List(t.items) + "}";
      case TermKind::kObject: {
        std::string out = "{";
        for (size_t i = 0; i + 1 < t.items.size(); i += 2) {
          if (i) out += ", ";
          out += Item(*t.items[i]) + ": " + Item(*t.items[i + 1]);
        }
        return out + "}";
      }
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr: {
        std::string out = t.kind == TermKind::kArrayCompr ? "[" : "{";
        if (t.key) out += Item(*t.key) + ": ";
        out += Item(*t.val) + " | " + InlineBody(*t.body);
        return out + (t.kind == TermKind::kArrayCompr ? "]" : "}");
      }
      case TermKind::kCall: {
        std::string op = TermString(*t.op);
        if (IsMember3(t))
          return Tight(*t.items[0]) + ", " + Tight(*t.items[1]) + " in " + Tight(*t.items[2]);
        if (const char* inf = InfixText(op); inf && t.items.size() == 2 && t.infix) {
          int p = Level(t), l = Level(*t.items[0]), r = Level(*t.items[1]);
          // A left operand of equal level needs no parentheses in arithmetic, which groups to the
          // left, but comparisons and lower levels keep them. So (a - b) - c prints as a - b - c,
          // and (a == b) == c stays as it is.
          bool lp = l < p || (l == p && p <= 2) || IsMember3(*t.items[0]);
          // An equal level on the right is parenthesised: a - (b - c) must not become a - b - c.
          bool rp = r <= p || IsMember3(*t.items[1]);
          std::string a = T(*t.items[0]), b = T(*t.items[1]);
          return (lp ? "(" + a + ")" : a) + " " + inf + " " + (rp ? "(" + b + ")" : b);
        }
        return op + "(" + List(t.items) + ")";
      }
      case TermKind::kTemplate: {
        // Even items are literal text and odd ones are expressions in braces.
        std::string out = "$\"";
        for (size_t i = 0; i < t.items.size(); ++i) {
          if (i % 2 == 1) {
            out += "{" + T(*t.items[i]) + "}";
            continue;
          }
          std::string q = Quote(t.items[i]->value.AsString());
          // Drops the outer quotes that Quote added and escapes braces, which would otherwise open
          // an expression.
          for (char c : std::string_view(q).substr(1, q.size() - 2)) {
            if (c == '{' || c == '}') out += '\\';
            out += c;
          }
        }
        return out + "\"";
      }
    }
    return "";
  }

  std::string Withs(const Expr& e) const {
    std::string out;
    for (const auto& w : e.withs) out += " with " + T(*w.target) + " as " + Tight(*w.value);
    return out;
  }

  std::string Domain(const Expr& e) const {
    std::string out = e.key ? Tight(*e.key) + ", " : "";
    return out + Tight(*e.val) + " in " + Tight(*e.domain);
  }

  // An expression on one line; every bodies inline with "; ".
  std::string InlineExpr(const Expr& e) const {
    std::string out = e.negated ? "not " : "";
    switch (e.kind) {
      case ExprKind::kTerm:
        out += T(*e.term);
        break;
      case ExprKind::kSome:
        out += "some " + List(e.vars);
        break;
      case ExprKind::kSomeIn:
        out += "some " + Domain(e);
        break;
      case ExprKind::kEvery:
        out += "every " + Domain(e) + " { " + InlineBody(*e.body) + " }";
        break;
    }
    return out + Withs(e);
  }

  std::string InlineBody(const Body& b) const {
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i) out += "; ";
      out += InlineExpr(b[i]);
    }
    return out;
  }

  // Here end_row is the row where the body closes: comments left before it are printed at the
  // body's indent, ahead of the brace.
  void BodyLines(const Body& b, int indent, int end_row) {
    for (size_t i = 0; i < b.size(); ++i) {
      const Expr& e = b[i];
      if (e.kind != ExprKind::kEvery) {
        Line(indent, InlineExpr(e), e.loc.row);
        continue;
      }
      Line(indent, std::string(e.negated ? "not " : "") + "every " + Domain(e) + " {", e.loc.row);
      // The inner body runs to the next expression's row, or to end_row after the last one, so
      // comments up to there take the inner indent.
      BodyLines(*e.body, indent + 1, i + 1 < b.size() ? b[i + 1].loc.row : end_row);
      Line(indent, "}" + Withs(e), 0);
    }
    Flush(end_row, indent);
  }

  std::string Head(const rego::Rule& r) const {
    std::string out = r.is_default ? "default " : "";
    out += r.head.name + RefPath(r.head.ref, 0);
    if (r.kind == RuleKind::kFunction) out += "(" + List(r.head.args) + ")";
    if (r.kind == RuleKind::kPartialSet) {
      if (kw_contains_)
        out += " contains " + Item(*r.head.key);
      else
        out += "[" + Item(*r.head.key) + "]";
    }
    if (r.head.has_value) out += std::string(r.head.assign ? " := " : " = ") + Item(*r.head.value);
    return out;
  }

  std::string Open() const { return kw_if_ ? " if {" : " {"; }

  // The type is written rego::Rule because this method's name hides it inside the class. A rule
  // takes one of three shapes: the head alone, one line with "if", or a braced body followed by
  // its chain of else branches.
  void Rule(const rego::Rule& r) {
    std::string head = Head(r);
    int end = r.end.row > 0 ? r.end.row : r.loc.row;
    if (!r.else_rule) {
      if (r.body.empty()) {
        Line(0, head, r.loc.row);
        return;
      }
      // One line only if the source had the single expression on the rule's row and no comment
      // follows inside the rule, since such a comment would lose its place.
      if (kw_if_ && r.body.size() == 1 && r.body[0].kind != ExprKind::kEvery &&
          r.body[0].loc.row == r.loc.row && !HasCommentsWithin(r.loc.row + 1, end)) {
        Line(0, head + " if " + InlineExpr(r.body[0]), r.loc.row);
        return;
      }
    }
    Line(0, head + Open(), r.loc.row);
    const rego::Rule* cur = &r;
    while (true) {
      const rego::Rule* next = cur->else_rule.get();
      int stop = next ? next->loc.row : end;
      if (cur->body.empty()) {
        // Comments before the else belong to this body, as they will when
        // the output is read again.
        Line(1, "true", 0);
        Flush(stop, 1);
      } else {
        BodyLines(cur->body, 1, stop);
      }
      if (!next) break;
      std::string e = "} else";
      const Term& v = *next->head.value;
      // A value of true is what an else has when none is written, so it is left out.
      if (!(v.kind == TermKind::kScalar && v.value.IsTrue()))
        e += std::string(next->head.assign ? " := " : " = ") + Item(v);
      // An else with neither a body nor a successor opens no brace, so printing ends here without
      // a closing line.
      if (next->body.empty() && !next->else_rule) {
        Line(0, e, next->loc.row);
        return;
      }
      Line(0, e + Open(), next->loc.row);
      cur = next;
    }
    Line(0, "}", end);
  }

  bool HasCommentsWithin(int from, int to) const {
    // Starts at next_, as earlier comments are already printed; both ends of the range count.
    for (size_t i = next_; i < comments_.size(); ++i)
      if (comments_[i].loc.row >= from && comments_[i].loc.row <= to) return true;
    return false;
  }

  // A reference, with a view after it: the module and the source text must outlive the printer.
  const Module& m_;
  std::string_view src_;
  std::vector<size_t> starts_;
  std::vector<Comment> comments_;
  size_t next_ = 0;
  std::vector<std::string> lines_;
  // Source row that trailing comments are matched against, or -1 when there is none.
  int last_row_ = -1;
  bool last_is_comment_ = false;
  bool kw_if_ = false, kw_contains_ = false;
};

}  // namespace

std::string FormatModule(const Module& m, std::string_view source) {
  return Printer(m, source).Run();
}

base::Result<std::string> Format(const std::string& file, std::string_view text,
                                 const FormatOptions& opts) {
  auto m = ParseModule(file, text);
  if (!m && opts.allow_v0) {
    ParseOptions po;
    po.version = RegoVersion::kV0;
    auto m0 = ParseModule(file, text, po);
    // A second failure keeps the first result, so the error returned below is the one from the
    // first parse.
    if (m0) m = std::move(m0);
  }
  if (!m) return std::unexpected(m.error());
  return FormatModule(*m, text);
}

}  // namespace rego
