/*
 * Evaluates small boolean expressions against protobuf messages, covering a subset of the CEL
 * language. An expression is parsed by recursive descent into a Node tree, which is cached by its
 * text and then walked by an Evaluator that reads fields through reflection. The name "this"
 * stands for the message or field under test, and the result must be a bool or a string. Parse,
 * type and lookup failures come back as errors, not as false. One mutex guards both the expression
 * and the regex cache; it must be free while a tree is evaluated, because the matches method takes
 * it again.
 */
#include "api/cel.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <re2/re2.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qb::api::cel {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// ---- values ---------------------------------------------------------------

struct Value {
  enum Kind { kNull, kBool, kInt, kUint, kDouble, kString, kBytes, kMessage, kList };
  Kind kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  const Message* msg = nullptr;            // kMessage, or the owner of a kList
  const FieldDescriptor* field = nullptr;  // kList: the repeated (or map) field

  static Value Bool(bool v) {
    Value x;
    x.kind = kBool;
    x.b = v;
    return x;
  }
  static Value Int(int64_t v) {
    Value x;
    x.kind = kInt;
    x.i = v;
    return x;
  }
  static Value Uint(uint64_t v) {
    Value x;
    x.kind = kUint;
    x.u = v;
    return x;
  }
  static Value Double(double v) {
    Value x;
    x.kind = kDouble;
    x.d = v;
    return x;
  }
  // Strings and bytes share s and differ only in kind, which decides how size counts them and
  // keeps the two from being compared with each other.
  static Value Str(std::string v, Kind k = kString) {
    Value x;
    x.kind = k;
    x.s = std::move(v);
    return x;
  }
};

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::kNull:
      return "null";
    case Value::kBool:
      return "bool";
    case Value::kInt:
      return "int";
    case Value::kUint:
      return "uint";
    case Value::kDouble:
      return "double";
    case Value::kString:
      return "string";
    case Value::kBytes:
      return "bytes";
    case Value::kMessage:
      return "message";
    case Value::kList:
      return "list";
  }
  return "?";
}

// Reads a field through reflection. A negative index on a repeated field gives the whole list;
// otherwise the index must be in range, as it goes straight to the repeated getter. Singular
// fields ignore it. The field must belong to the message's own type.
Value FieldValue(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  if (f->is_repeated() && index < 0) {
    Value v;
    v.kind = Value::kList;
    v.msg = &m;
    v.field = f;
    return v;
  }
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      // Integers widen to 64 bits, so the evaluator has one signed and one unsigned kind to
      // handle.
      return Value::Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return Value::Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return Value::Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return Value::Uint(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Widening keeps the float's rounding: a field set to 0.1 becomes about 0.100000001 and does
      // not equal the literal 0.1.
      return Value::Double(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Value::Double(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return Value::Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums become their numbers, so expressions compare them with integers and not with value
      // names.
      return Value::Int(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING:
      return Value::Str(rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f),
                        f->type() == FieldDescriptor::TYPE_BYTES ? Value::kBytes : Value::kString);
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Value v;
      v.kind = Value::kMessage;
      // An unset singular message field yields its default instance, not null. Selecting through
      // it gives default values, so expressions need has() to tell absent from empty.
      v.msg = rep ? &r->GetRepeatedMessage(m, f, index) : &r->GetMessage(m, f);
      return v;
    }
  }
  return Value();
}

// ---- syntax ---------------------------------------------------------------

struct Node {
  enum Kind { kLiteral, kIdent, kSelect, kCall, kUnary, kBinary, kHas };
  Kind kind;
  Value literal;
  std::string name;                         // identifier, selected field, function or operator
  std::vector<std::unique_ptr<Node>> args;  // operands; for a method call args[0] is the target
  bool method = false;
};
using NodePtr = std::unique_ptr<Node>;

// Recursive descent with one method per precedence level, from Or at the loosest down to Primary.
// Each method leaves pos_ just past what it consumed. src_ is only a view, but nodes copy their
// text, so a finished tree can outlive the source string.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  base::Result<NodePtr> Parse() {
    auto n = TRY(Or());
    SkipSpace();
    // Leftover text is an error, so a valid prefix is not accepted alone. "a < b < c" stops at
    // offset 6, since a relation takes just one operator.
    if (pos_ != src_.size()) return Err("unexpected text");
    return n;
  }

 private:
  std::unexpected<base::Error> Err(std::string_view what) const {
    return base::Failf("{} at offset {} of {:?}", what, pos_, src_);
  }

  void SkipSpace() {
    while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos_]))) ++pos_;
  }
  // Skips leading space and consumes the token only on a full match. On a mismatch the space stays
  // consumed, which does no harm between tokens.
  bool Eat(std::string_view tok) {
    SkipSpace();
    if (src_.substr(pos_, tok.size()) != tok) return false;
    pos_ += tok.size();
    return true;
  }

  static NodePtr Make(Node::Kind k, std::string name = {}) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->name = std::move(name);
    return n;
  }
  static NodePtr Binary(std::string op, NodePtr l, NodePtr r) {
    auto n = Make(Node::kBinary, std::move(op));
    n->args.push_back(std::move(l));
    n->args.push_back(std::move(r));
    return n;
  }

  base::Result<NodePtr> Or() {
    auto l = TRY(And());
    while (Eat("||")) l = Binary("||", std::move(l), TRY(And()));
    return l;
  }
  base::Result<NodePtr> And() {
    auto l = TRY(Relation());
    while (Eat("&&")) l = Binary("&&", std::move(l), TRY(Relation()));
    return l;
  }
  // Two-character operators come first in the list. If "<" were tried before "<=", the text "a <=
  // b" would leave "= b" as the right operand and fail.
  base::Result<NodePtr> Relation() {
    auto l = TRY(Additive());
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
      SkipSpace();
      if (src_.substr(pos_, op.size()) == op) {
        pos_ += op.size();
        return Binary(std::string(op), std::move(l), TRY(Additive()));
      }
    }
    return l;
  }
  // Looping instead of recursing makes these operators group to the left: 10 - 3 - 2 is (10 - 3) -
  // 2, which is 5.
  base::Result<NodePtr> Additive() {
    auto l = TRY(Unary());
    while (true) {
      SkipSpace();
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) {
        std::string op(1, src_[pos_++]);
        l = Binary(op, std::move(l), TRY(Unary()));
      } else {
        return l;
      }
    }
  }
  // Nested parentheses, call arguments and repeated operators all pass through here, so counting
  // depth at this point bounds that recursion. An error return skips the decrement, which is
  // harmless because the whole parse then ends.
  base::Result<NodePtr> Unary() {
    if (++depth_ > 64) return Err("expression nested too deeply");
    SkipSpace();
    // A minus directly before a digit is left to Number, so the lowest int64 value can be written
    // as a literal; its positive counterpart would not fit.
    NodePtr out;
    if (Eat("!")) {
      out = Make(Node::kUnary, "!");
      out->args.push_back(TRY(Unary()));
    } else if (pos_ < src_.size() && src_[pos_] == '-' &&
               !(pos_ + 1 < src_.size() &&
                 std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
      ++pos_;
      out = Make(Node::kUnary, "-");
      out->args.push_back(TRY(Unary()));
    } else {
      out = TRY(Member());
    }
    --depth_;
    return out;
  }
  // Applies selections and method calls from left to right, each wrapping the tree so far. In
  // this.name.size() the selection of name becomes args[0] of the call.
  base::Result<NodePtr> Member() {
    auto n = TRY(Primary());
    while (Eat(".")) {
      std::string id = Ident();
      if (id.empty()) return Err("expected a field or method name");
      if (Eat("(")) {
        auto call = Make(Node::kCall, id);
        call->method = true;
        // The target must go in before Args appends the written arguments, since evaluation
        // expects it in first place.
        call->args.push_back(std::move(n));
        TRY(Args(*call));
        n = std::move(call);
      } else {
        auto sel = Make(Node::kSelect, id);
        sel->args.push_back(std::move(n));
        n = std::move(sel);
      }
    }
    return n;
  }
  // Expects the opening parenthesis to be consumed already and consumes the closing one. An
  // argument must follow each comma, so "f(a,)" is refused.
  base::Status Args(Node& call) {
    if (Eat(")")) return base::Ok();
    while (true) {
      call.args.push_back(TRY(Or()));
      if (Eat(")")) return base::Ok();
      if (!Eat(",")) return Err("expected ',' or ')'");
    }
  }
  // Returns an empty string and consumes nothing but space when no identifier starts here. Callers
  // turn that into their own error message.
  std::string Ident() {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < src_.size() &&
           (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) {
      if (pos_ == start && std::isdigit(static_cast<unsigned char>(src_[pos_]))) break;
      ++pos_;
    }
    return std::string(src_.substr(start, pos_ - start));
  }
  base::Result<NodePtr> Primary() {
    SkipSpace();
    if (pos_ >= src_.size()) return Err("unexpected end of expression");
    char c = src_[pos_];
    if (c == '(') {
      ++pos_;
      auto n = TRY(Or());
      if (!Eat(")")) return Err("expected ')'");
      return n;
    }
    if (c == '\'' || c == '"') return String();
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') return Number();
    std::string id = Ident();
    if (id.empty()) return Err("unexpected character");
    // Literal words are recognised before the check for a call, so they cannot serve as function
    // names.
    if (id == "true" || id == "false") {
      auto n = Make(Node::kLiteral);
      n->literal = Value::Bool(id == "true");
      return n;
    }
    // A fresh literal node already holds a null Value.
    if (id == "null") return Make(Node::kLiteral);
    if (Eat("(")) {
      if (id == "has") {
        auto n = Make(Node::kHas);
        // The operand is kept as a tree instead of being read, because has() asks about the last
        // field itself. For has(this.a.b), this.a is evaluated and b is only tested for presence.
        n->args.push_back(TRY(Member()));
        if (n->args[0]->kind != Node::kSelect) return Err("has() needs a field selection");
        if (!Eat(")")) return Err("expected ')'");
        return n;
      }
      auto call = Make(Node::kCall, id);
      TRY(Args(*call));
      return call;
    }
    return Make(Node::kIdent, id);
  }
  // Called with pos_ on the opening quote. That same character must close the string, so the other
  // kind of quote may appear inside unescaped.
  base::Result<NodePtr> String() {
    char quote = src_[pos_++];
    std::string out;
    while (pos_ < src_.size() && src_[pos_] != quote) {
      char c = src_[pos_++];
      if (c == '\\' && pos_ < src_.size()) {
        char e = src_[pos_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          default:
            out += e;  // \\ \' \" and anything else stand for themselves
        }
      } else {
        out += c;
      }
    }
    if (pos_ >= src_.size()) return Err("unterminated string");
    ++pos_;
    auto n = Make(Node::kLiteral);
    n->literal = Value::Str(std::move(out));
    return n;
  }
  // A dot or an exponent letter makes a double, a trailing u makes an unsigned value, and the rest
  // are signed: 1e3 is the double 1000, 5u is unsigned, 5 is signed.
  base::Result<NodePtr> Number() {
    size_t start = pos_;
    if (src_[pos_] == '-') ++pos_;
    bool is_double = false;
    while (pos_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos_])) ||
                                  src_[pos_] == '.' || src_[pos_] == 'e' || src_[pos_] == 'E')) {
      if (!std::isdigit(static_cast<unsigned char>(src_[pos_]))) is_double = true;
      ++pos_;
    }
    std::string text(src_.substr(start, pos_ - start));
    auto n = Make(Node::kLiteral);
    // The conversion functions throw when a value is out of range, as for 9223372036854775808
    // without the u suffix. The exception is turned into a parse error at this point.
    try {
      if (is_double) {
        n->literal = Value::Double(std::stod(text));
      } else if (pos_ < src_.size() && (src_[pos_] == 'u' || src_[pos_] == 'U')) {
        ++pos_;
        n->literal = Value::Uint(std::stoull(text));
      } else {
        n->literal = Value::Int(std::stoll(text));
      }
    } catch (const std::exception&) {
      return Err("bad number");
    }
    return n;
  }

  std::string_view src_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// ---- evaluation -----------------------------------------------------------

std::unexpected<base::Error> TypeErr(std::string_view what, const Value& v) {
  return base::Failf("{}: unsupported operand of type {}", what, KindName(v.kind));
}

bool IsNumber(const Value& v) {
  return v.kind == Value::kInt || v.kind == Value::kUint || v.kind == Value::kDouble;
}

// Three-way numeric comparison; NaN compares unordered (returns 2).
int CompareNumbers(const Value& a, const Value& b) {
  // If either side is a double, both are compared as doubles. Integers beyond 2^53 may be rounded
  // by this.
  if (a.kind == Value::kDouble || b.kind == Value::kDouble) {
    auto as_d = [](const Value& v) {
      return v.kind == Value::kDouble ? v.d
             : v.kind == Value::kInt  ? static_cast<double>(v.i)
                                      : static_cast<double>(v.u);
    };
    double x = as_d(a), y = as_d(b);
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind == Value::kInt && b.kind == Value::kInt) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (a.kind == Value::kUint && b.kind == Value::kUint) return a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
  // Mixed signedness.
  if (a.kind == Value::kInt) {
    // A negative int is below every unsigned value. Converting it first would turn -1 into the
    // largest uint64 and reverse the answer.
    if (a.i < 0) return -1;
    uint64_t x = static_cast<uint64_t>(a.i);
    return x < b.u ? -1 : x > b.u ? 1 : 0;
  }
  if (b.i < 0) return 1;
  uint64_t y = static_cast<uint64_t>(b.i);
  return a.u < y ? -1 : a.u > y ? 1 : 0;
}

// There is no implicit truth value: a number or string used with !, && or || is a type error that
// names the operator.
base::Result<bool> Truthy(const Value& v, std::string_view op) {
  if (v.kind != Value::kBool) return TypeErr(op, v);
  return v.b;
}

base::Result<int64_t> Size(const Value& v) {
  switch (v.kind) {
    case Value::kString: {
      int64_t n = 0;
      // Counts code points in UTF-8 text by skipping continuation bytes, whose top bits are 10.
      // The two-byte sequence C3 A9 counts as one character, whereas the bytes kind would report
      // two.
      for (unsigned char c : v.s) n += (c & 0xC0) != 0x80;
      return n;
    }
    case Value::kBytes:
      return static_cast<int64_t>(v.s.size());
    case Value::kList:
      return v.msg->GetReflection()->FieldSize(*v.msg, v.field);
    default:
      return TypeErr("size", v);
  }
}

// Walks a tree for one value of "this". The first error stops the walk and is returned through
// TRY.
class Evaluator {
 public:
  explicit Evaluator(Value self) : self_(std::move(self)) {}

  base::Result<Value> Eval(const Node& n) {
    switch (n.kind) {
      case Node::kLiteral:
        return n.literal;
      case Node::kIdent:
        if (n.name == "this") return self_;
        return base::Failf("undeclared reference to '{}'", n.name);
      case Node::kSelect: {
        Value target = TRY(Eval(*n.args[0]));
        return Select(target, n.name);
      }
      // Presence for a repeated field means that it has elements, since reflection's HasField
      // accepts singular fields only. An unknown field name is an error, not false.
      case Node::kHas: {
        const Node& sel = *n.args[0];
        Value target = TRY(Eval(*sel.args[0]));
        if (target.kind != Value::kMessage) return TypeErr("has", target);
        const FieldDescriptor* f = target.msg->GetDescriptor()->FindFieldByName(sel.name);
        if (!f) return base::Failf("no such field '{}'", sel.name);
        const Reflection* r = target.msg->GetReflection();
        return Value::Bool(f->is_repeated() ? r->FieldSize(*target.msg, f) > 0
                                            : r->HasField(*target.msg, f));
      }
      case Node::kUnary: {
        Value v = TRY(Eval(*n.args[0]));
        if (n.name == "!") return Value::Bool(!TRY(Truthy(v, "!")));
        // Unsigned values have no negation here and fall through to the type error.
        if (v.kind == Value::kInt) return Value::Int(-v.i);
        if (v.kind == Value::kDouble) return Value::Double(-v.d);
        return TypeErr("-", v);
      }
      case Node::kBinary:
        return Binary(n);
      case Node::kCall:
        return Call(n);
    }
    return base::Fail("bad expression");
  }

 private:
  base::Result<Value> Select(const Value& target, const std::string& name) {
    if (target.kind != Value::kMessage) return TypeErr("field selection", target);
    const FieldDescriptor* f = target.msg->GetDescriptor()->FindFieldByName(name);
    if (!f) return base::Failf("no such field '{}'", name);
    return FieldValue(*target.msg, f, -1);
  }

  base::Result<Value> Binary(const Node& n) {
    const std::string& op = n.name;
    if (op == "&&" || op == "||") {
      // The right side is evaluated only when the left does not settle the result. This lets a
      // has() test guard what follows it, while an error on the left always ends the evaluation.
      bool l = TRY(Truthy(TRY(Eval(*n.args[0])), op));
      if (op == "&&" && !l) return Value::Bool(false);
      if (op == "||" && l) return Value::Bool(true);
      return Value::Bool(TRY(Truthy(TRY(Eval(*n.args[1])), op)));
    }
    Value a = TRY(Eval(*n.args[0]));
    Value b = TRY(Eval(*n.args[1]));
    // Arithmetic does not mix kinds, unlike comparison: 1 + 2.0 is an error although 1 < 2.0 is
    // allowed. Plus also joins two strings.
    if (op == "+" || op == "-") {
      if (op == "+" && a.kind == Value::kString && b.kind == Value::kString)
        return Value::Str(a.s + b.s);
      if (a.kind == Value::kInt && b.kind == Value::kInt)
        return Value::Int(op == "+" ? a.i + b.i : a.i - b.i);
      if (a.kind == Value::kDouble && b.kind == Value::kDouble)
        return Value::Double(op == "+" ? a.d + b.d : a.d - b.d);
      return TypeErr(op, a);
    }
    int cmp;
    if (IsNumber(a) && IsNumber(b)) {
      cmp = CompareNumbers(a, b);
    } else if (a.kind == b.kind && (a.kind == Value::kString || a.kind == Value::kBytes)) {
      cmp = a.s < b.s ? -1 : a.s > b.s ? 1 : 0;
    } else if (a.kind == b.kind && a.kind == Value::kBool) {
      // Bools and nulls have no order, so they support equality tests alone.
      if (op != "==" && op != "!=") return TypeErr(op, a);
      cmp = a.b == b.b ? 0 : 1;
    } else if (a.kind == Value::kNull || b.kind == Value::kNull) {
      if (op != "==" && op != "!=") return TypeErr(op, a);
      // Null equals null and differs from any other kind, so comparing a present value with null
      // is not a type error.
      cmp = a.kind == b.kind ? 0 : 1;
    } else {
      return base::Failf("no matching overload for '{}' applied to ({}, {})", op, KindName(a.kind),
                         KindName(b.kind));
    }
    if (op == "==") return Value::Bool(cmp == 0);
    if (op == "!=") return Value::Bool(cmp != 0);
    // A NaN operand gives 2. By now == has answered false and != true; the four orderings must all
    // be false, and without this line > and >= would hold.
    if (cmp == 2) return Value::Bool(false);
    if (op == "<") return Value::Bool(cmp < 0);
    if (op == "<=") return Value::Bool(cmp <= 0);
    if (op == ">") return Value::Bool(cmp > 0);
    return Value::Bool(cmp >= 0);
  }

  // Arguments are evaluated before the function is looked up, so an error in one of them is
  // reported ahead of an unknown name.
  base::Result<Value> Call(const Node& n) {
    std::vector<Value> args;
    for (const auto& a : n.args) args.push_back(TRY(Eval(*a)));
    const std::string& fn = n.name;
    // For a method call the target is the single argument, so size(x) and x.size() both end up
    // here.
    if (fn == "size" && args.size() == 1) return Value::Int(TRY(Size(args[0])));
    // The text methods need a string target and one string argument. Other kinds, bytes included,
    // reach the overload error below.
    if (n.method && args.size() == 2 && args[0].kind == Value::kString &&
        args[1].kind == Value::kString) {
      const std::string& s = args[0].s;
      const std::string& t = args[1].s;
      if (fn == "matches") return Value::Bool(TRY(Matches(s, t)));
      if (fn == "contains") return Value::Bool(s.find(t) != std::string::npos);
      if (fn == "startsWith") return Value::Bool(s.starts_with(t));
      if (fn == "endsWith") return Value::Bool(s.ends_with(t));
    }
    return base::Failf("no matching overload for '{}'", fn);
  }

  Value self_;
};

// Compiled expressions and patterns live for the process: the schemas carry
// a fixed, small set of them.
std::mutex cache_mu;
std::unordered_map<std::string, std::shared_ptr<const Node>> expr_cache;
std::unordered_map<std::string, std::shared_ptr<const RE2>> regex_cache;

// Returns the cached tree or parses and stores it. Failed parses are not stored, so a bad
// expression is parsed again on each use. The lock is released on return, before evaluation
// begins.
base::Result<std::shared_ptr<const Node>> Compile(std::string_view expr) {
  std::lock_guard lock(cache_mu);
  auto it = expr_cache.find(std::string(expr));
  if (it != expr_cache.end()) return it->second;
  auto parsed = Parser(expr).Parse();
  if (!parsed) return std::unexpected(parsed.error());
  // Shared ownership lets callers keep using the tree outside the lock.
  std::shared_ptr<const Node> node(std::move(*parsed));
  expr_cache.emplace(std::string(expr), node);
  return node;
}

// Reduces the result to pass or fail. A string passes when it is empty and fails when it holds
// text, so an expression can yield a message for a failure; the text itself is not returned. Other
// kinds are errors.
base::Result<bool> Run(std::string_view expr, Value self) {
  auto node = TRY(Compile(expr));
  Value v = TRY(Evaluator(std::move(self)).Eval(*node));
  if (v.kind == Value::kBool) return v.b;
  if (v.kind == Value::kString) return v.s.empty();
  return base::Failf("expression gave a {}, not a bool", KindName(v.kind));
}

}  // namespace

// Searches for the pattern anywhere in the text, so "b+" matches "abbc"; a pattern that must cover
// the whole text needs its own anchors. An invalid pattern gives an error and is not cached.
base::Result<bool> Matches(std::string_view text, std::string_view pattern) {
  // Declared outside the locked block so that the match runs without holding the mutex. A compiled
  // RE2 can be used by several threads at once.
  std::shared_ptr<const RE2> re;
  {
    std::lock_guard lock(cache_mu);
    auto it = regex_cache.find(std::string(pattern));
    if (it != regex_cache.end()) {
      re = it->second;
    } else {
      RE2::Options opts;
      // The failure is already returned to the caller with RE2's own text, so logging it too is
      // turned off.
      opts.set_log_errors(false);
      auto compiled =
          std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
      if (!compiled->ok()) {
        return base::Failf("invalid regular expression {:?}: {}", pattern, compiled->error());
      }
      regex_cache.emplace(std::string(pattern), compiled);
      re = compiled;
    }
  }
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

// Evaluates with "this" bound to the whole message. The message is borrowed, so it must stay alive
// and unchanged until the call returns.
base::Result<bool> EvalMessage(std::string_view expr, const Message& msg) {
  Value self;
  self.kind = Value::kMessage;
  self.msg = &msg;
  return Run(expr, std::move(self));
}

// Evaluates with "this" bound to a single field. For a repeated field a negative index binds the
// whole list, as in size(this) > 0, and an index from zero up binds one element.
base::Result<bool> EvalField(std::string_view expr, const Message& msg,
                             const FieldDescriptor* field, int index) {
  return Run(expr, FieldValue(msg, field, index));
}

}  // namespace qb::api::cel
