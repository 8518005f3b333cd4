/*
 * Looks up and runs the predefined functions of templates. A constant table gives each name its
 * argument limits; CallBuiltin then picks the function by comparing names and passes the arguments
 * on. The escaping functions first join their arguments into one string, while comparing,
 * indexing, slicing and measuring go by the types of the values. Bad operands come back as a
 * failed Result holding the message. CallBuiltin reads args[0] and args[1] without looking at the
 * count, so the limits must be enforced before it is called.
 */
#include "texttemplate/funcs.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <map>

#include "texttemplate/tree.h"

namespace texttemplate {

namespace {

// Each entry holds the minimum, the maximum and any_args. The names and and or are listed so that
// lookups find them, though CallBuiltin has no branch for either.
const std::map<std::string_view, BuiltinSpec>& Builtins() {
  // The keys are views of string literals, which outlive the map; a key made from a temporary
  // string would dangle.
  static const std::map<std::string_view, BuiltinSpec> k = {
      {"and", {1, -1, false}},     {"call", {1, -1, false}},  {"html", {0, -1, true}},
      {"index", {1, -1, false}},   {"slice", {1, -1, false}}, {"js", {0, -1, true}},
      {"len", {1, 1, false}},      {"not", {1, 1, false}},    {"or", {1, -1, false}},
      {"print", {0, -1, true}},    {"printf", {1, -1, true}}, {"println", {0, -1, true}},
      {"urlquery", {0, -1, true}}, {"eq", {1, -1, false}},    {"ge", {2, 2, false}},
      {"gt", {2, 2, false}},       {"le", {2, 2, false}},     {"lt", {2, 2, false}},
      {"ne", {2, 2, false}},
  };
  return k;
}

// The text the escaping functions work on: a lone string as it is, else
// the values printed as print prints them.
std::string EvalArgs(std::span<const Value> args) {
  if (args.size() == 1 && args[0].Is<std::string>()) return args[0].As<std::string>();
  // Nil reads as no value here, and prints as a text does.
  std::vector<Value> printable(args.begin(), args.end());
  // args views const values, so the replacement is made in a copy.
  for (Value& v : printable)
    if (v.Is<Value::Nil>() || v.Is<Value::Missing>()) v = Value("<no value>");
  return Sprint(printable);
}

// Works in one pass over the source, so an ampersand it writes is not escaped again. The bytes of
// multi-byte UTF-8 characters match no case and pass unchanged.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Makes text fit inside a JavaScript string literal. ASCII is handled byte by byte; the rest is
// decoded, and the character's category decides between a copy and an escape. Angle brackets,
// ampersands and equals signs are escaped too, so none of them appears literally in the result.
std::string JsEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += char(c);
          }
      }
      continue;
    }
    utf8proc_int32_t r = 0;
    // Returns the number of bytes read, or a negative value for malformed input. Passing the
    // remaining length keeps it from reading past the end of s.
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              utf8proc_ssize_t(s.size() - i), &r);
    if (n <= 0) {
      out += char(c);  // an invalid byte is the replacement character, which prints
      continue;
    }
    auto cat = utf8proc_category(r);
    bool printable = cat != UTF8PROC_CATEGORY_CN && cat != UTF8PROC_CATEGORY_CC &&
                     cat != UTF8PROC_CATEGORY_CF && cat != UTF8PROC_CATEGORY_CS &&
                     cat != UTF8PROC_CATEGORY_CO && cat != UTF8PROC_CATEGORY_ZS &&
                     cat != UTF8PROC_CATEGORY_ZL && cat != UTF8PROC_CATEGORY_ZP;
    if (printable) {
      out.append(s.substr(i, size_t(n)));
    } else {
      out += fmt::format("\\u{:04X}", uint32_t(r));
    }
    // The loop's own ++i covers the last byte: a three-byte character moves i by 2 here and by 1
    // there.
    i += size_t(n) - 1;
  }
  return out;
}

// Encodes bytes, not characters, so é, which is C3 A9 in UTF-8, becomes %C3%A9. A space turns into
// a plus and a real plus into %2B, which keeps the two apart.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // isalnum is undefined for negative values, which a plain char above 0x7F may have.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

enum class Kind { kInvalid, kBool, kInt, kFloat, kString };

// Lists, maps, Nil and Missing all land in kInvalid. Nothing is converted between kinds, so
// comparing an int64_t 1 with a double 1.0 fails.
Kind BasicKind(const Value& v) {
  if (v.Is<bool>()) return Kind::kBool;
  if (v.Is<int64_t>()) return Kind::kInt;
  if (v.Is<double>()) return Kind::kFloat;
  if (v.Is<std::string>()) return Kind::kString;
  return Kind::kInvalid;
}

// Treats Nil and Missing alike; code that must tell them apart, as Len does, tests the types
// itself.
bool Absent(const Value& v) { return v.Is<Value::Missing>() || v.Is<Value::Nil>(); }

const char* kBadType = "invalid type for comparison";
const char* kBadComparison = "incompatible types for comparison";

// True if the first argument equals at least one of the others. It stops at the first match, so 1
// against 1 and "x" is true, while 1 against "x" and 1 fails on the "x".
base::Result<bool> Eq(std::span<const Value> args) {
  if (args.size() < 2) return base::Fail("missing argument for comparison");
  const Value& a = args[0];
  Kind k1 = BasicKind(a);
  for (const Value& b : args.subspan(1)) {
    Kind k2 = BasicKind(b);
    bool truth = false;
    if (k1 != k2) {
      // An absent value is merely unequal to a present one of another kind, and the loop goes on.
      if (!Absent(a) && !Absent(b)) return base::Fail(kBadComparison);
    } else {
      switch (k1) {
        case Kind::kBool:
          truth = a.As<bool>() == b.As<bool>();
          break;
        case Kind::kInt:
          truth = a.As<int64_t>() == b.As<int64_t>();
          break;
        case Kind::kFloat:
          truth = a.As<double>() == b.As<double>();
          break;
        case Kind::kString:
          truth = a.As<std::string>() == b.As<std::string>();
          break;
        case Kind::kInvalid:
          // Two absent values are equal, even Nil and Missing; an absent value and a list are
          // unequal. Two present values of this kind, such as two lists, fail even if they are the
          // same list.
          if (Absent(a) || Absent(b)) {
            truth = Absent(a) == Absent(b);
          } else if (a.TypeName() != b.TypeName()) {
            return base::Failf("non-comparable types {}: {}, {}: {}", Print(a), a.TypeName(),
                               b.TypeName(), Print(b));
          } else {
            return base::Failf("non-comparable type {}: {}", Print(b), b.TypeName());
          }
          break;
      }
    }
    if (truth) return true;
  }
  return false;
}

// Orders ints, doubles and strings, both operands being of one kind; bools reach the default and
// fail. Strings compare by bytes, so "Z" comes before "a".
base::Result<bool> Lt(const Value& a, const Value& b) {
  Kind k1 = BasicKind(a), k2 = BasicKind(b);
  if (k1 == Kind::kInvalid || k2 == Kind::kInvalid) return base::Fail(kBadType);
  if (k1 != k2) return base::Fail(kBadComparison);
  switch (k1) {
    case Kind::kInt:
      return a.As<int64_t>() < b.As<int64_t>();
    case Kind::kFloat:
      return a.As<double>() < b.As<double>();
    case Kind::kString:
      return a.As<std::string>() < b.As<std::string>();
    default:
      return base::Fail(kBadType);
  }
}

base::Result<bool> Le(const Value& a, const Value& b) {
  auto lt = Lt(a, b);
  // A failure or a true result is final. Past this point Eq cannot fail, as Lt has accepted both
  // kinds.
  if (!lt || *lt) return lt;
  const Value pair[] = {a, b};
  return Eq(pair);
}

// An index operand: an integer within [0, cap].
base::Result<int64_t> IndexArg(const Value& index, size_t cap) {
  if (Absent(index)) return base::Fail("cannot index slice/array with nil");
  if (!index.Is<int64_t>())
    return base::Failf("cannot index slice/array with type {}", index.TypeName());
  int64_t x = index.As<int64_t>();
  // cap itself passes because a slice may end at the length. With cap 3, 0 to 3 pass and 4 fails.
  if (x < 0 || uint64_t(x) > cap) return base::Failf("index out of range: {}", x);
  return x;
}

// Applies each index to the result of the one before: a map indexed by "a" and 2 gives element 2
// of its entry "a". With no index the item itself is returned.
base::Result<Value> Index(std::span<const Value> args) {
  Value item = args[0];
  if (Absent(item)) return base::Fail("index of untyped nil");
  for (const Value& index : args.subspan(1)) {
    // An earlier step may have left Nil here, from a map miss or a list element; that fails only
    // if another index follows.
    if (item.Is<Value::Nil>()) return base::Fail("index of nil pointer");
    if (item.Is<Value::ListPtr>() || item.Is<std::string>()) {
      bool text = item.Is<std::string>();
      size_t len = text ? item.As<std::string>().size() : item.As<Value::ListPtr>()->size();
      auto x = IndexArg(index, len);
      if (!x) return base::Fail(x.error());
      // IndexArg lets the length through, but no element is there.
      if (size_t(*x) == len)
        return base::Fail(text ? "reflect: string index out of range"
                               : "reflect: slice index out of range");
      // A string yields a byte as an integer: index 1 of "abc" is 98. The unsigned cast keeps
      // bytes above 0x7F positive.
      item = text ? Value(int64_t(static_cast<unsigned char>(item.As<std::string>()[size_t(*x)])))
                  : (*item.As<Value::ListPtr>())[size_t(*x)];
      // As Nil, the element makes a further index fail as a nil pointer.
      if (!text && item.Is<Value::Missing>()) item = Value(Value::Nil{});
    } else if (item.Is<Value::MapPtr>()) {
      const auto& m = *item.As<Value::MapPtr>();
      if (Absent(index)) return base::Fail("value is nil; should be of type string");
      if (!index.Is<std::string>())
        return base::Failf("value has type {}; should be string", index.TypeName());
      auto it = m.items.find(index.As<std::string>());
      if (it != m.items.end()) {
        item = it->second;
      } else {
        // A key not found is no failure: the map's own zero is used if set, else Nil.
        item = m.zero ? *m.zero : Value(Value::Nil{});
      }
    } else {
      return base::Failf("can't index item of type {}", item.TypeName());
    }
  }
  return item;
}

base::Result<Value> Slice(std::span<const Value> args) {
  const Value& item = args[0];
  auto indexes = args.subspan(1);
  if (Absent(item)) return base::Fail("slice of untyped nil");
  if (indexes.size() > 3) return base::Failf("too many slice indexes: {}", indexes.size());
  size_t len = 0;
  if (item.Is<std::string>()) {
    if (indexes.size() == 3) return base::Fail("cannot 3-index slice a string");
    len = item.As<std::string>().size();
  } else if (item.Is<Value::ListPtr>()) {
    len = item.As<Value::ListPtr>()->size();
  } else {
    return base::Failf("can't slice item of type {}", item.TypeName());
  }
  // The defaults stand for bounds not given. "hello" with 1 and 3 gives {1, 3, 5} and so "el";
  // with 2 alone it gives {2, 5, 5} and so "llo".
  int64_t idx[3] = {0, int64_t(len), int64_t(len)};
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto x = IndexArg(indexes[i], len);
    if (!x) return base::Fail(x.error());
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) return base::Failf("invalid slice index: {} > {}", idx[0], idx[1]);
  // The third bound is only checked; the new list holds what lies between the first two.
  if (indexes.size() == 3 && idx[1] > idx[2])
    return base::Failf("invalid slice index: {} > {}", idx[1], idx[2]);
  if (item.Is<std::string>())
    return Value(item.As<std::string>().substr(size_t(idx[0]), size_t(idx[1] - idx[0])));
  const auto& l = *item.As<Value::ListPtr>();
  return Value(List(l.begin() + idx[0], l.begin() + idx[1]));
}

// Strings are measured in bytes, so "é" has length 2; maps count their entries.
base::Result<Value> Len(const Value& item) {
  if (item.Is<Value::Nil>()) return base::Fail("len of nil pointer");
  if (item.Is<Value::Missing>())
    return base::Fail("reflect: call of reflect.Value.Type on zero Value");
  if (item.Is<std::string>()) return Value(int64_t(item.As<std::string>().size()));
  if (item.Is<Value::ListPtr>()) return Value(int64_t(item.As<Value::ListPtr>()->size()));
  if (item.Is<Value::MapPtr>()) return Value(int64_t(item.As<Value::MapPtr>()->items.size()));
  return base::Failf("len of type {}", item.TypeName());
}

}  // namespace

bool IsBuiltin(std::string_view name) { return Builtins().count(name) > 0; }

// The pointer leads into the static table, so the caller must not free it. It is null for an
// unknown name.
const BuiltinSpec* FindBuiltin(std::string_view name) {
  auto it = Builtins().find(name);
  return it == Builtins().end() ? nullptr : &it->second;
}

base::Result<Value> CallBuiltin(std::string_view name, std::span<const Value> args) {
  if (name == "print") return Value(Sprint(args));
  if (name == "println") return Value(Sprintln(args));
  // The first argument is read as a string without a type test, so the caller must make sure it is
  // one.
  if (name == "printf") return Value(Sprintf(args[0].As<std::string>(), args.subspan(1)));
  if (name == "html") return Value(HtmlEscape(EvalArgs(args)));
  if (name == "js") return Value(JsEscape(EvalArgs(args)));
  if (name == "urlquery") return Value(QueryEscape(EvalArgs(args)));
  if (name == "not") return Value(!args[0].Truth());
  if (name == "len") return Len(args[0]);
  if (name == "index") return Index(args);
  if (name == "slice") return Slice(args);
  if (name == "call") {
    // Both paths fail; the test only picks the message.
    if (Absent(args[0])) return base::Fail("call of nil");
    return base::Failf("non-function of type {}", args[0].TypeName());
  }
  if (name == "eq") {
    auto r = Eq(args);
    if (!r) return base::Fail(r.error());
    return Value(*r);
  }
  if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
    // Order rests on Lt and Le alone: ge is not-lt and gt is not-le. For gt 3 2, Le(3, 2) is false
    // and the negation below makes it true.
    base::Result<bool> r = name == "ne"   ? Eq(args)
                           : name == "lt" ? Lt(args[0], args[1])
                           : name == "ge" ? Lt(args[0], args[1])
                                          : Le(args[0], args[1]);
    // Must come before the negation, since a failed result has no value to read.
    if (!r) return base::Fail(r.error());
    bool negate = name == "ne" || name == "gt" || name == "ge";
    return Value(negate ? !*r : *r);
  }
  return base::Failf("function {} not defined", name);
}

}  // namespace texttemplate
