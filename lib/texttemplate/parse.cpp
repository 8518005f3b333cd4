// The parser: items into the trees of the template and its definitions,
// checking at parse time what the language checks then (functions exist,
// variables are declared, break and continue sit inside range).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/gotext.h"
#include "base/utf8.h"
#include "texttemplate/lex.h"
#include "texttemplate/tree.h"

namespace texttemplate {

namespace {

// A parse failure unwinds the parser; Parse turns it into an error value.
struct ParseFailure {
  // Already carries the "template: NAME:LINE:" prefix that Fail puts on, so ParseTree passes it on
  // unchanged.
  std::string message;
};

// Underscores only between digits, or after a base prefix.
bool UnderscoresFit(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // With this state "1_000" passes, while "_1", "1__0" and "1_" fail. In "1e_3" the 'e' sets '!',
  // so the underscore after it is refused.
  char saw = '^';  // ^ start, 0 a digit or prefix, _ an underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = char(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      // The base prefix counts as a digit, which is what lets "0x_1F" through.
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The code point of a character constant's body: one character or one
// escape ("\n", "\'", "\xFF", "\377", "\u00e9"), nothing else.
std::optional<int64_t> CharValue(std::string_view body) {
  // Returning nullopt for a bad body, rather than failing, lets CharFailure probe prefixes of the
  // same text.
  if (body.empty()) return std::nullopt;
  size_t i = 0;
  int64_t r = 0;
  if (body[0] != '\\') {
    if (body[0] == '\'') return std::nullopt;
    size_t len = 0;
    r = base::DecodeRune(body, len);
    // A decoded length of zero still counts as one byte, so `i` moves past the start and the
    // whole-body check below stays meaningful.
    i = len ? len : 1;
  } else {
    if (body.size() < 2) return std::nullopt;
    char c = body[1];
    i = 2;
    // Reads exactly `n` digits at `i` and advances past them; too few bytes or a digit outside the
    // radix gives nullopt. Callers must set `i` to the first digit beforehand.
    auto digits = [&](size_t n, int radix) -> std::optional<int64_t> {
      if (body.size() < i + n) return std::nullopt;
      int64_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        char d = body[i + k];
        // 99 is above every radix used here, so a character that is no digit fails the same test
        // as a digit too large for the base.
        int x = d >= '0' && d <= '9'                     ? d - '0'
                : (d | 0x20) >= 'a' && (d | 0x20) <= 'f' ? (d | 0x20) - 'a' + 10
                                                         : 99;
        if (x >= radix) return std::nullopt;
        v = v * radix + x;
      }
      i += n;
      return v;
    };
    std::optional<int64_t> v;
    switch (c) {
      case 'a':
        r = '\a';
        break;
      case 'b':
        r = '\b';
        break;
      case 'f':
        r = '\f';
        break;
      case 'n':
        r = '\n';
        break;
      case 'r':
        r = '\r';
        break;
      case 't':
        r = '\t';
        break;
      case 'v':
        r = '\v';
        break;
      case '\\':
        r = '\\';
        break;
      case '\'':
        r = '\'';
        break;
      case 'x':
        v = digits(2, 16);
        break;
      case 'u':
        v = digits(4, 16);
        break;
      case 'U':
        v = digits(8, 16);
        break;
      default:
        if (c >= '0' && c <= '7') {
          // An octal escape has no letter after the backslash, so its first digit is `c` itself
          // and reading steps back to it: "\101" gives 1*64 + 0*8 + 1 = 65.
          i = 1;
          v = digits(3, 8);
          // Three octal digits reach 511 ("\777"), more than a byte holds.
          if (v && *v > 255) return std::nullopt;
        } else {
          return std::nullopt;
        }
    }
    if (c == 'x' || c == 'u' || c == 'U' || (c >= '0' && c <= '7')) {
      if (!v) return std::nullopt;
      // \u and \U name a character; \x and octal a byte's value.
      if ((c == 'u' || c == 'U') && (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)))
        return std::nullopt;
      r = *v;
    }
  }
  // Leftover bytes mean more than one character: for "ab", `i` is 1 and the size is 2.
  if (i != body.size()) return std::nullopt;
  return r;
}

// An integer in any base with "_" separators, or a float (a hexadecimal
// one with its "p" exponent).
std::optional<Value> NumberLiteralValue(std::string_view text) {
  // Must run before the underscores are stripped, since their positions are lost afterwards.
  if (!UnderscoresFit(text)) return std::nullopt;
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  if (s.empty() || s == "+" || s == "-") return std::nullopt;
  bool neg = s[0] == '-';
  std::string body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  int base = 10;
  std::string digits = body;
  if (body.size() > 1 && body[0] == '0') {
    char p = char(body[1] | 0x20);
    if (p == 'x') base = 16, digits = body.substr(2);
    if (p == 'o') base = 8, digits = body.substr(2);
    if (p == 'b') base = 2, digits = body.substr(2);
  }
  // In hexadecimal 'e' is a digit, so just a point or a 'p' makes a float: "0x1E3" is the integer
  // 483, while "1E3" is the float 1000.
  bool is_float = base == 16 ? digits.find_first_of(".pP") != std::string::npos
                             : digits.find_first_of(".eE") != std::string::npos;
  if (!is_float) {
    // A leading zero means octal, so "017" is 15 and "08" is refused by from_chars. A lone "0"
    // stays decimal, and so do floats such as "01.5", which do not reach this branch.
    if (base == 10 && digits.size() > 1 && digits[0] == '0') base = 8, digits = digits.substr(1);
    uint64_t u = 0;
    // The magnitude is read unsigned and the sign applied later, which leaves room for 2^63, the
    // magnitude of the smallest int64.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty())
      return std::nullopt;
    if (!neg && u > uint64_t(INT64_MAX)) return std::nullopt;
    if (neg && u > uint64_t(INT64_MAX) + 1) return std::nullopt;
    // Unsigned subtraction wraps without overflow: for "-5", 0 - 5 is 2^64 - 5, which converts to
    // -5, and a magnitude of 2^63 converts to INT64_MIN.
    return Value(neg ? int64_t(0 - u) : int64_t(u));
  }
  if (base == 8 || base == 2) return std::nullopt;
  // A hexadecimal mantissa takes its exponent.
  if (base == 16 && digits.find_first_of("pP") == std::string::npos) return std::nullopt;
  char* end = nullptr;
  // The prefix was cut off above, and strtod needs it back to read a hexadecimal mantissa:
  // "0x1.8p1" is 3.
  std::string c = (neg ? "-" : "") + (base == 16 ? "0x" + digits : digits);
  double d = std::strtod(c.c_str(), &end);
  // The whole text must be used up, and a value too large for a double, such as "1e999", is an
  // error rather than infinity.
  if (end != c.c_str() + c.size() || std::isinf(d)) return std::nullopt;
  return Value(d);
}

// Numbers as the language reads them: integers, floats and character
// constants, which are integers.
std::optional<Value> NumberValue(const Item& it) {
  if (it.type == Item::kChar) {
    // Strips the two quotes, so the item must be at least two bytes long.
    auto r = CharValue(std::string_view(it.val).substr(1, it.val.size() - 2));
    if (!r) return std::nullopt;
    return Value(*r);
  }
  return NumberLiteralValue(it.val);
}

// Why a character constant is none: no character or escape at its start,
// or more than one.
std::string CharFailure(std::string_view text) {
  // Tries ever longer prefixes of the body. For 'ab' the prefix "a" is already a character, so the
  // constant holds too much; for '\q' or an empty body no prefix works, and the syntax itself is
  // wrong.
  std::string_view body = text.substr(1, text.size() - 2);
  for (size_t n = 1; n <= body.size(); ++n)
    if (CharValue(body.substr(0, n))) return fmt::format("malformed character constant: {}", text);
  return "invalid syntax";
}

// A recursive-descent parser over the lexed items, used for one Run. ItemList reads a body through
// TextOrAction and Action; Control and Block call ItemList again for theirs; Pipeline,
// CommandNode, Operand and Term read what stands between the delimiters. Errors leave by
// exception, so state saved on the way down is not restored after a failure, and the parser must
// not be used again.
class Parser {
 public:
  Parser(Tree* tree, std::vector<Item> items) : tree_(tree), items_(std::move(items)) {}

  void Run() {
    auto root = std::make_shared<texttemplate::Definition>();
    root->name = tree_->name;
    vars_ = {"$"};
    // The top level has its own loop instead of ItemList because here the end of input is normal
    // and {{end}} is not. It is also the one place that accepts {{define}}; inside an {{if}} the
    // keyword reaches Pipeline and is reported as unexpected.
    while (Peek().type != Item::kEOF) {
      if (Peek().type == Item::kLeftDelim) {
        size_t save = pos_;
        Next();
        if (NextNonSpace().type == Item::kDefine) {
          ParseDefinition();
          continue;
        }
        // Not a definition: both the delimiter and the item after it go back, since TextOrAction
        // starts from the delimiter.
        pos_ = save;
      }
      auto n = TextOrAction();
      if (!n) continue;
      if (n->kind == End::kEnd || n->kind == End::kElse)
        Fail(fmt::format("unexpected {}", n->kind == End::kEnd ? "{{end}}" : "{{else}}"));
      root->nodes.push_back(std::move(n->node));
    }
    // The root goes in after the definitions, so a {{define}} that uses the template's own name
    // stands if the top level holds just white space, and is a duplicate otherwise.
    Add(std::move(root));
  }

 private:
  // What TextOrAction found: a node, or the {{end}} or {{else}} that closes a list. `node` has
  // meaning for kNode alone; the caller decides whether the closing kind fits.
  struct End {
    enum Kind { kNode, kEnd, kElse } kind = kNode;
    Node node;
  };

  [[noreturn]] void Fail(const std::string& message) const {
    throw ParseFailure{fmt::format("template: {}:{}: {}", tree_->name, Current().line, message)};
  }
  [[noreturn]] void Unexpected(const Item& it, const std::string& context) const {
    Fail(fmt::format("unexpected {} in {}", it.Describe(), context));
  }

  // The item taken last, whose line Fail reports; before anything is taken, the first one.
  const Item& Current() const { return items_[pos_ == 0 ? 0 : pos_ - 1]; }
  // Clamped to the last item, the kEOF that Lex puts there, so looking past the end keeps giving
  // kEOF. The list must not be empty.
  const Item& Peek() const { return items_[std::min(pos_, items_.size() - 1)]; }
  const Item& Next() {
    const Item& it = items_[std::min(pos_, items_.size() - 1)];
    if (pos_ < items_.size()) ++pos_;
    return it;
  }
  const Item& NextNonSpace() {
    while (Peek().type == Item::kSpace) Next();
    return Next();
  }
  // Unlike Peek this moves: the spaces it skips are consumed. Code that needs to see a space as a
  // separator has to save `pos_` first, as Pipeline does.
  const Item& PeekNonSpace() {
    while (Peek().type == Item::kSpace) Next();
    return Peek();
  }
  // Undoes one Next. After NextNonSpace it returns to the item found, not to the spaces before it.
  void Backup() { --pos_; }

  const Item& Expect(Item::Type t, const std::string& context) {
    const Item& it = NextNonSpace();
    if (it.type != t) Unexpected(it, context);
    return it;
  }

  // True for no nodes at all or for white-space text alone; an action, even one that prints
  // nothing, makes a list non-empty.
  static bool IsEmptyList(const std::vector<Node>& nodes) {
    return std::all_of(nodes.begin(), nodes.end(), [](const Node& n) {
      return n.kind == Node::kText && n.text.find_first_not_of(" \t\r\n") == std::string::npos;
    });
  }

  // An empty body never replaces a full one and a full one may replace an empty one, in either
  // order. Two bodies with content under one name are an error.
  void Add(std::shared_ptr<texttemplate::Definition> d) {
    auto it = tree_->templates.find(d->name);
    if (it == tree_->templates.end() || IsEmptyList(it->second->nodes)) {
      tree_->templates[d->name] = std::move(d);
      return;
    }
    if (!IsEmptyList(d->nodes))
      Fail(fmt::format("template: multiple definition of template {}", base::Quote(d->name)));
  }

  std::string TemplateName(const Item& it, const std::string& context) {
    if (it.type != Item::kString && it.type != Item::kRawString) Unexpected(it, context);
    auto s = base::Unquote(it.val);
    if (!s) Fail(s.error().Message());
    return *s;
  }

  void ParseDefinition() {
    auto d = std::make_shared<texttemplate::Definition>();
    d->name = TemplateName(NextNonSpace(), "define clause");
    Expect(Item::kRightDelim, "define clause");
    // A definition sees none of the variables outside it, just "$". The range depth needs no such
    // reset, because definitions are parsed at the top level, where it is 0.
    auto saved = std::move(vars_);
    vars_ = {"$"};
    auto [nodes, end] = ItemList();
    if (end.kind != End::kEnd) Fail("unexpected {{else}} in define clause");
    vars_ = std::move(saved);
    d->nodes = std::move(nodes);
    Add(std::move(d));
  }

  // Reads up to and including the {{end}} or {{else}} that closes the list and returns which one
  // it was. Running out of items first is a failure.
  std::pair<std::vector<Node>, End> ItemList() {
    std::vector<Node> list;
    while (PeekNonSpace().type != Item::kEOF) {
      auto n = TextOrAction();
      if (!n) continue;
      if (n->kind != End::kNode) return {std::move(list), std::move(*n)};
      list.push_back(std::move(n->node));
    }
    Fail("unexpected EOF");
  }

  // Returns nullopt for a comment, which leaves no node; callers just go on to the next item.
  std::optional<End> TextOrAction() {
    const Item& it = NextNonSpace();
    switch (it.type) {
      case Item::kText:
        return End{End::kNode, Node{Node::kText, it.pos, it.val, nullptr, {}, {}}};
      case Item::kLeftDelim: {
        if (PeekNonSpace().type == Item::kComment) {
          Next();
          Expect(Item::kRightDelim, "comment");
          return std::nullopt;
        }
        return Action();
      }
      default:
        Unexpected(it, "input");
    }
  }

  End Action() {
    const Item& it = NextNonSpace();
    switch (it.type) {
      case Item::kBlock:
        return End{End::kNode, Block(it)};
      case Item::kBreak:
      case Item::kContinue: {
        bool brk = it.type == Item::kBreak;
        const Item& close = NextNonSpace();
        if (close.type != Item::kRightDelim) Unexpected(close, brk ? "{{break}}" : "{{continue}}");
        if (range_depth_ == 0)
          Fail(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        return End{End::kNode,
                   Node{brk ? Node::kBreak : Node::kContinue, it.pos, "", nullptr, {}, {}}};
      }
      case Item::kElse: {
        const Item& next = PeekNonSpace();
        // An "if" or "with" after "else" is left unread for Control to chain on. If it does not
        // match the open action, as in {{if}} with {{else with}}, Control reads it as the start of
        // a list and fails.
        if (next.type != Item::kIf && next.type != Item::kWith) Expect(Item::kRightDelim, "else");
        return End{End::kElse, Node{Node::kText, it.pos, "", nullptr, {}, {}}};
      }
      case Item::kEnd:
        Expect(Item::kRightDelim, "end");
        return End{End::kEnd, {}};
      case Item::kIf:
        return End{End::kNode, Control(Node::kIf, "if", it.pos)};
      case Item::kRange:
        return End{End::kNode, Control(Node::kRange, "range", it.pos)};
      case Item::kWith:
        return End{End::kNode, Control(Node::kWith, "with", it.pos)};
      case Item::kTemplate: {
        Node n{Node::kTemplate, it.pos, TemplateName(NextNonSpace(), "template clause"),
               nullptr,         {},     {}};
        // A missing pipeline leaves `pipe` null, which Node::String tests for. A block has no such
        // choice: there Pipeline fails when nothing is given.
        if (NextNonSpace().type != Item::kRightDelim) {
          Backup();
          n.pipe = Pipeline("template clause", Item::kRightDelim);
        }
        return End{End::kNode, std::move(n)};
      }
      default:
        break;
    }
    // No keyword, so the item is the start of a pipeline and Pipeline must see it again.
    Backup();
    Node n{Node::kAction, Peek().pos, "", nullptr, {}, {}};
    n.pipe = Pipeline("command", Item::kRightDelim);
    return End{End::kNode, std::move(n)};
  }

  // A block is a definition and a call of it at once: the body is stored under the block's name,
  // and the returned kTemplate node invokes it with the pipeline.
  Node Block(const Item& at) {
    const std::string context = "block clause";
    Node n{Node::kTemplate, at.pos, TemplateName(NextNonSpace(), context), nullptr, {}, {}};
    n.pipe = Pipeline(context, Item::kRightDelim);
    // The pipeline above is evaluated in the surrounding scope, so it was parsed with the outer
    // variables. The body is a template of its own: it starts with "$", and a {{break}} in it
    // cannot reach a range around the block.
    auto saved = std::move(vars_);
    int saved_depth = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    auto [nodes, end] = ItemList();
    if (end.kind != End::kEnd) Fail("unexpected {{else}} in " + context);
    vars_ = std::move(saved);
    range_depth_ = saved_depth;
    auto d = std::make_shared<texttemplate::Definition>();
    d->name = n.text;
    d->nodes = std::move(nodes);
    Add(std::move(d));
    return n;
  }

  Node Control(Node::Kind kind, const std::string& context, size_t pos) {
    DepthGuard guard(this);
    // Taken before the pipeline, so that variables declared in it, as in {{range $i, $e := .}}, go
    // out of scope with the action's end.
    size_t mark = vars_.size();
    Node n{kind, pos, "", Pipeline(context, Item::kRightDelim), {}, {}};
    if (kind == Node::kRange) ++range_depth_;
    auto [list, end] = ItemList();
    // Lowered before the else part is read: a {{break}} there belongs to an enclosing range, if
    // there is one.
    if (kind == Node::kRange) --range_depth_;
    n.list = std::move(list);
    if (end.kind == End::kElse) {
      const Item& next = Peek();
      if (kind == Node::kIf && next.type == Item::kIf) {
        size_t at = Next().pos;
        // The chained action becomes the sole node of the else list, and its own Control call
        // consumes the one {{end}} that closes the chain. Each link therefore also takes a level
        // of nesting depth.
        n.else_list.push_back(Control(Node::kIf, "if", at));
      } else if (kind == Node::kWith && next.type == Item::kWith) {
        size_t at = Next().pos;
        n.else_list.push_back(Control(Node::kWith, "with", at));
      } else {
        auto [other, end2] = ItemList();
        if (end2.kind != End::kEnd) Fail("expected end; found {{else}}");
        n.else_list = std::move(other);
        // An empty text node keeps an {{else}} with nothing in it distinct from no {{else}}.
        if (n.else_list.empty()) n.else_list.push_back(Node{Node::kText, pos, "", nullptr, {}, {}});
      }
    }
    vars_.resize(mark);
    return n;
  }

  // Nesting is bounded so that a hostile template cannot exhaust the stack.
  struct DepthGuard {
    // Counts Control and Pipeline calls that are open together, so nested actions and parentheses
    // share one limit. Level 1000 passes and level 1001 fails.
    Parser* p;
    explicit DepthGuard(Parser* parser) : p(parser) {
      if (++p->depth_ > kMaxParseDepth) p->Fail("max expression depth exceeded");
    }
    ~DepthGuard() { --p->depth_; }
  };
  static constexpr int kMaxParseDepth = 1000;

  // Reads up to and including `end`: the right delimiter, or ")" for a parenthesized pipeline. The
  // wrong closer, as in "{{(1}}", is neither `end` nor the start of an operand, so it is reported
  // as unexpected.
  std::shared_ptr<const Pipe> Pipeline(const std::string& context, Item::Type end) {
    DepthGuard guard(this);
    auto pipe = std::make_shared<Pipe>();
    pipe->pos = PeekNonSpace().pos;
    // Declarations: "$x :=", "$x =", and in range "$i, $e :=".
    while (PeekNonSpace().type == Item::kVariable) {
      size_t at = pos_;
      const Item& v = Next();
      const Item& next = PeekNonSpace();
      if (next.type == Item::kAssign || next.type == Item::kDeclare) {
        pipe->is_assign = next.type == Item::kAssign;
        NextNonSpace();
        pipe->decl.push_back(v.val);
        // The name is declared before the value is read, so Term already accepts it within that
        // value.
        vars_.push_back(v.val);
        break;
      }
      if (next.type == Item::kCharItem && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(v.val);
        vars_.push_back(v.val);
        // "$i, $e :=" comes through here once, with one name so far, and goes round for the
        // second. A third name, or a comma outside range, is too many.
        if (context == "range" && pipe->decl.size() < 2) {
          auto t = PeekNonSpace().type;
          if (t == Item::kVariable || t == Item::kRightDelim || t == Item::kRightParen) continue;
          Fail("range can only initialize variables");
        }
        Fail("too many declarations in " + context);
      }
      // Not a declaration: the variable is the first operand.
      pos_ = at;
      break;
    }
    while (true) {
      const Item& it = NextNonSpace();
      if (it.type == end) {
        if (pipe->cmds.empty()) Fail("missing value for " + context);
        // Later stages receive the previous result as an argument, so they cannot be constants:
        // "{{1 | 2}}" fails at stage 2. The first stage is exempt. CommandNode guarantees that
        // args[0] exists.
        for (size_t i = 1; i < pipe->cmds.size(); ++i) {
          switch (pipe->cmds[i].args[0].kind) {
            case Arg::kBool:
            case Arg::kDot:
            case Arg::kNil:
            case Arg::kNumber:
            case Arg::kString:
              Fail(fmt::format("non executable command in pipeline stage {}", i + 1));
            default:
              break;
          }
        }
        return pipe;
      }
      switch (it.type) {
        case Item::kBool:
        case Item::kChar:
        case Item::kDot:
        case Item::kField:
        case Item::kIdentifier:
        case Item::kNumber:
        case Item::kNil:
        case Item::kRawString:
        case Item::kString:
        case Item::kVariable:
        case Item::kLeftParen:
          Backup();
          pipe->cmds.push_back(CommandNode());
          break;
        default:
          Unexpected(it, context);
      }
    }
  }

  Command CommandNode() {
    Command cmd;
    cmd.pos = PeekNonSpace().pos;
    while (true) {
      PeekNonSpace();
      // Operand yields nothing when the next item cannot start one, and leaves that item for the
      // Next below to judge.
      if (auto a = Operand()) cmd.args.push_back(std::move(*a));
      const Item& it = Next();
      // Operands must be separated by a space; two that touch end in the "unexpected" failure
      // below.
      if (it.type == Item::kSpace) continue;
      if (it.type == Item::kRightDelim || it.type == Item::kRightParen) {
        // The closer is left for Pipeline, which knows which one it expects, whereas a "|" is
        // consumed as the end of this command.
        Backup();
      } else if (it.type != Item::kPipe) {
        Unexpected(it, "operand");
      }
      break;
    }
    if (cmd.args.empty()) Fail("empty command");
    return cmd;
  }

  std::optional<Arg> Operand() {
    auto a = Term();
    if (!a) return a;
    // Peek, not PeekNonSpace: ".A.B" is one operand with two fields, while ".A .B" is two
    // operands.
    if (Peek().type == Item::kField) {
      switch (a->kind) {
        case Arg::kBool:
        case Arg::kString:
        case Arg::kNumber:
        case Arg::kNil:
        case Arg::kDot:
          Fail(fmt::format("unexpected . after term {}", base::Quote(a->String())));
        default:
          break;
      }
      while (Peek().type == Item::kField) a->fields.push_back(Next().val.substr(1));
    }
    return a;
  }

  std::optional<Arg> Term() {
    const Item& it = NextNonSpace();
    Arg a;
    a.pos = it.pos;
    switch (it.type) {
      case Item::kIdentifier:
        // Names are looked up while parsing, so `funcs` must be filled in before Run.
        if (!IsBuiltin(it.val) && !tree_->funcs.count(it.val))
          Fail(fmt::format("function {} not defined", base::Quote(it.val)));
        a.kind = Arg::kIdentifier;
        a.name = it.val;
        return a;
      case Item::kDot:
        a.kind = Arg::kDot;
        return a;
      case Item::kNil:
        a.kind = Arg::kNil;
        return a;
      case Item::kVariable:
        if (std::find(vars_.begin(), vars_.end(), it.val) == vars_.end())
          Fail(fmt::format("undefined variable {}", base::Quote(it.val)));
        a.kind = Arg::kVariable;
        a.name = it.val;
        return a;
      case Item::kField:
        a.kind = Arg::kField;
        a.fields.push_back(it.val.substr(1));
        return a;
      case Item::kBool:
        a.kind = Arg::kBool;
        a.constant = Value(it.val == "true");
        return a;
      case Item::kChar:
      case Item::kNumber: {
        auto v = NumberValue(it);
        if (!v && it.type == Item::kChar) Fail(CharFailure(it.val));
        if (!v) Fail(fmt::format("illegal number syntax: {}", base::Quote(it.val)));
        a.kind = Arg::kNumber;
        // The spelling in the source is kept beside the value, so String shows "0x10" rather than
        // 16.
        a.name = it.val;
        a.constant = *v;
        return a;
      }
      case Item::kLeftParen:
        a.kind = Arg::kPipe;
        a.pipe = Pipeline("parenthesized pipeline", Item::kRightParen);
        return a;
      case Item::kString:
      case Item::kRawString: {
        auto s = base::Unquote(it.val);
        if (!s) Fail("invalid syntax");
        a.kind = Arg::kString;
        a.name = it.val;
        a.constant = Value(*s);
        return a;
      }
      default:
        // Not an operand, but not yet an error either: it goes back for CommandNode to accept or
        // refuse.
        Backup();
        return std::nullopt;
    }
  }

  Tree* tree_;
  // Not changed after construction, so the references that Next and Peek return stay valid while
  // parsing goes on.
  std::vector<Item> items_;
  size_t pos_ = 0;
  // The names in scope, used as a stack with "$" at the bottom. Control cuts it back to its
  // earlier size, and definitions and blocks swap in a fresh one.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
};

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Rebuilds the operand as template text. A field operand has no head of its own, so fields A and B
// give ".A.B", and the same fields on a variable give "$x.A.B".
std::string Arg::String() const {
  std::string out;
  switch (kind) {
    case kField:
      break;
    case kVariable:
    case kIdentifier:
    case kNumber:
    case kString:
      out = name;
      break;
    case kDot:
      out = ".";
      break;
    case kNil:
      out = "nil";
      break;
    case kBool:
      out = constant.As<bool>() ? "true" : "false";
      break;
    case kPipe:
      out = "(" + pipe->String() + ")";
      break;
  }
  for (const auto& f : fields) out += "." + f;
  return out;
}

std::string Command::String() const {
  std::vector<std::string> parts;
  for (const auto& a : args) parts.push_back(a.String());
  return Join(parts, " ");
}

std::string Pipe::String() const {
  std::string out;
  if (!decl.empty()) out = Join(decl, ", ") + (is_assign ? " = " : " := ");
  std::vector<std::string> parts;
  for (const auto& c : cmds) parts.push_back(c.String());
  return out + Join(parts, " | ");
}

// Gives the opening action alone; the lists inside an if, with or range are left out.
std::string Node::String() const {
  switch (kind) {
    case kText:
      return base::Quote(text);
    case kAction:
      return "{{" + pipe->String() + "}}";
    case kIf:
      return "{{if " + pipe->String() + "}}";
    case kWith:
      return "{{with " + pipe->String() + "}}";
    case kRange:
      return "{{range " + pipe->String() + "}}";
    case kTemplate:
      return "{{template " + base::Quote(text) + (pipe ? " " + pipe->String() : "") + "}}";
    case kBreak:
      return "{{break}}";
    case kContinue:
      return "{{continue}}";
  }
  return "";
}

std::string Tree::Location(size_t pos) const {
  std::string_view before = std::string_view(source).substr(0, std::min(pos, source.size()));
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  int line = 1 + int(std::count(before.begin(), before.end(), '\n'));
  return fmt::format("{}:{}:{}", name, line, col);
}

base::Result<std::shared_ptr<Tree>> ParseTree(std::string name, std::string_view text,
                                              const Options& options) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->source = std::string(text);
  tree->options = options;
  if (options.funcs) tree->funcs = *options.funcs;
  // The functions were copied into the tree just above, so the tree does not hold on to the
  // caller's pointer.
  tree->options.funcs = nullptr;
  auto items = Lex(text);
  if (!items) {
    const LexError& e = items.error();
    std::string where;
    // An action over several lines names the line it began on.
    if (e.action_line != 0 && e.action_line != e.line) {
      where = fmt::format("{} started at {}:{}", e.message.ends_with(" action") ? "" : " in action",
                          tree->name, e.action_line);
    }
    return base::Failf("template: {}:{}: {}{}", tree->name, e.line, e.message, where);
  }
  try {
    Parser(tree.get(), std::move(*items)).Run();
  } catch (const ParseFailure& f) {
    return base::Fail(f.message);
  }
  return tree;
}

}  // namespace texttemplate
