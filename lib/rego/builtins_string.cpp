// Strings, formatting, regular expressions (RE2) and glob matching.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/gotext.h"
#include "rego/builtins_impl.h"
#include "rego/go_verbs.h"
#include "rego/json.h"

namespace rego {

namespace {
// Decodes s as Go does, calling f with each code point.
template <class F>
void EachRune(std::string_view s, F f) {
  // The loop has no step of its own: an invalid byte moves i by one, a valid sequence by its
  // length.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int len;
    // The lead byte gives the length and the first bits of the code point: 110xxxxx starts two
    // bytes, 1110xxxx three, 11110xxx four. Stray continuation bytes and values from 0xF8 up fit
    // none of these and become U+FFFD.
    if (c < 0x80)
      cp = c, len = 1;
    else if ((c >> 5) == 6)
      cp = c & 0x1F, len = 2;
    else if ((c >> 4) == 14)
      cp = c & 0x0F, len = 3;
    else if ((c >> 3) == 30)
      cp = c & 0x07, len = 4;
    else {
      f(0xFFFD);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text is not swallowed whole: for the two bytes E2 82
    // the result is two U+FFFD, one per byte.
    if (i + size_t(len) > s.size()) {
      f(0xFFFD);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is
      // 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // As Go decodes: overlong forms, surrogates and values past U+10FFFF
    // are one invalid byte each.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length and holds the smallest code point that needs it. C0 80 decodes to
    // 0, which is below 0x80, and is therefore refused as overlong.
    if (!ok || cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      f(0xFFFD);
      ++i;
      continue;
    }
    f(cp);
    i += size_t(len);
  }
}
}  // namespace

// Gives the built-ins positions in characters instead of bytes. Invalid bytes are already U+FFFD
// here, so going through Runes and FromRunes does not restore them.
std::vector<uint32_t> Runes(const std::string& s) {
  std::vector<uint32_t> out;
  EachRune(s, [&](uint32_t cp) { out.push_back(cp); });
  return out;
}

// Counts by the same rules as Runes but without building the vector.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  EachRune(s, [&](uint32_t) { ++n; });
  return n;
}

// Encodes the half-open range [from, to). A to past the end is cut to the end, and an empty or
// reversed range gives an empty string.
std::string FromRunes(const std::vector<uint32_t>& r, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < r.size(); ++i) AppendUtf8(r[i], &out);
  return out;
}

namespace {

// Compiled patterns are cached: policies call regex built-ins in loops.
std::shared_ptr<const RE2> Regex(const std::string& pattern) {
  // One cache for all regex built-ins. An invalid pattern also yields an RE2 object, so callers
  // test ok() before matching.
  static PatternCache<RE2> cache;
  return cache.Get(pattern, [&] {
    RE2::Options o;
    // A bad pattern is reported through the built-in's error, so RE2 does not write it to the log
    // as well.
    o.set_log_errors(false);
    return std::make_shared<const RE2>(pattern, o);
  });
}

// cut is a set of characters, not a prefix or suffix: trimming "xyabx" by "xy" on both sides
// leaves "ab". Working on code points keeps a multi-byte character in cut from matching half of
// another.
std::string Trim(const std::string& s, const std::string& cut, bool left, bool right) {
  std::vector<uint32_t> rs = Runes(s), cs = Runes(cut);
  size_t b = 0, e = rs.size();
  auto in = [&](uint32_t c) { return std::find(cs.begin(), cs.end(), c) != cs.end(); };
  if (left)
    while (b < e && in(rs[b])) ++b;
  // Stops at b, where the left side ended, so a text made up wholly of cut characters becomes
  // empty.
  if (right)
    while (e > b && in(rs[e - 1])) --e;
  return FromRunes(rs, b, e);
}

// Go's text for a verb that does not fit its operand, "%!n(int=42)"; the
// operands are what sprintf hands to Go: integers, floats, and the text of
// everything else.
// Simple case mapping of every character, as Go's strings.ToLower/ToUpper
// do (invalid bytes become U+FFFD; ASCII-only text maps byte by byte).
std::string MapCase(const std::string& s, utf8proc_int32_t (*map)(utf8proc_int32_t)) {
  // Bytes below 0x80 are whole characters, so such text can be mapped in place without decoding.
  // One byte above that sends the text down the code point path.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out = s;
    for (char& c : out) c = char(map(static_cast<unsigned char>(c)));
    return out;
  }
  std::string out;
  for (uint32_t r : Runes(s)) {
    // U+00DF has no one-character upper case in the Unicode data Go uses.
    AppendUtf8(r == 0xDF ? r : uint32_t(map(utf8proc_int32_t(r))), &out);
  }
  return out;
}

// Numbers with a fraction, or written with one or with an exponent, reach
// Go's formatting as float64; the others as integers.
bool GoFloat(const Number& n) { return !n.IsInt() || n.WrittenAsFloat(); }

// Declared ahead because BadVerb and FormatNumberGo use it before its definition.
std::string GoFloatV(double d);

// Text for a verb that cannot take its operand: 1.5 under %o gives "%!o(float64=1.5)". An integer
// outside int64 is named big.Int, and any value that is not a number is named string, since its
// text is what gets passed.
std::string BadVerb(char verb, const Value& v) {
  std::string type = "string", text = v.Is(Kind::kString) ? v.AsString() : v.ToString();
  if (v.Is(Kind::kNumber)) {
    type = GoFloat(v.AsNumber()) ? "float64" : v.AsNumber().AsInt64() ? "int" : "big.Int";
    if (type == "float64") text = GoFloatV(v.AsNumber().ToDouble());
  }
  return fmt::format("%!{}({}={})", verb, type, text);
}

std::string FormatNumberGo(const Value& v, char verb, int prec) {
  double d = v.AsNumber().ToDouble();
  // %d takes integers alone: 42 prints as itself at full length, while 1.5 gives
  // "%!d(float64=1.5)". The precision plays no part here.
  if (verb == 'd')
    return !GoFloat(v.AsNumber()) ? v.AsNumber().ToString()
                                  : fmt::format("%!d(float64={})", GoFloatV(d));
  // Builds a C format such as "%.2f", with Go's default of six places when no precision was given.
  // The verb must be one that printf accepts for a double, which is why Sprintf turns F into f
  // first.
  std::string f = "%." + std::to_string(prec < 0 ? 6 : prec) + verb;
  // Without a precision %g prints the number's own text and does not go through a double.
  if (verb == 'g' && prec < 0) return v.AsNumber().ToString();
  // The largest double has 309 digits before the point, so the buffer holds any value at the
  // default precision.
  char buf[512];
  snprintf(buf, sizeof buf, f.c_str(), d);
  return buf;
}

// A float64 as Go's %v prints it: the shortest digits that read back the
// same, in %e form when the decimal exponent is below -4 or at least 6
// ("1e+06", "1.5e-07"), else in %f form ("1234.5").
std::string GoFloatV(double d) {
  // NaN and the infinities leave first because their printed form has no exponent for the code
  // below to find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Tries one more digit at a time until the text reads back as the same double. 0.1 stops at once
  // with "1e-01"; 17 significant digits are enough for any double.
  for (int prec = 0; prec <= 17; ++prec) {
    snprintf(buf, sizeof buf, "%.*e", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  // buf: [-]d[.ddd]e(+|-)xx
  std::string e(buf);
  size_t epos = e.find('e');
  int exp = std::atoi(e.c_str() + epos + 1);
  std::string mant = e.substr(0, epos);
  // The sign is set aside so that digits holds nothing but digits and its size can be compared
  // with the exponent.
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // 1500000 has the digits "15" and exponent 6, so it becomes "1.5e+06". A single digit gets no
  // point, and the exponent is padded to two places.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  // For 0.0015 the digits are "15" and the exponent is -3, so two zeros go between the point and
  // the digits.
  if (exp < 0) return out + "0." + std::string(size_t(-exp - 1), '0') + digits;
  // When the digits end before the units place, zeros fill up: "12" with exponent 3 gets two and
  // becomes 1200.
  if (digits.size() <= size_t(exp) + 1)
    return out + digits + std::string(exp + 1 - digits.size(), '0');
  // The point goes after exp + 1 digits: "12345" with exponent 3 becomes 1234.5.
  return out + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

// Reads a directive in the fixed order flags, width, precision, verb, and gives each verb the next
// operand from the left. Mistakes in the format do not fail the call; they appear in the output as
// Go's "%!" notes.
std::string Sprintf(const std::string& f, std::span<const Value> args) {
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Only two adjacent percent signs make a literal one, and they use up no operand.
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    std::string flags;
    while (j < f.size() && std::string("+-# 0").find(f[j]) != std::string::npos) flags += f[j++];
    // -1 means not given, which differs from 0: "%.f" has a point without digits and asks for
    // precision 0.
    int width = -1, prec = -1;
    if (j < f.size() && isdigit(static_cast<unsigned char>(f[j]))) {
      width = 0;
      while (j < f.size() && isdigit(static_cast<unsigned char>(f[j])))
        width = width * 10 + (f[j++] - '0');
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      prec = 0;
      while (j < f.size() && isdigit(static_cast<unsigned char>(f[j])))
        prec = prec * 10 + (f[j++] - '0');
    }
    // The format ended inside a directive. Leaving the loop still reaches the check for unused
    // operands below.
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    // Moves on to the verb before the operand is looked up, so a missing operand skips the whole
    // directive and its letters are not copied out as text.
    i = j;
    if (ai >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& v = args[ai++];
    std::string s;
    switch (verb) {
      case 'v':
      case 's':
        // Go receives numbers that are not integers as float64.
        if (verb == 'v' && v.Is(Kind::kNumber) && GoFloat(v.AsNumber()))
          s = GoFloatV(v.AsNumber().ToDouble());
        else
          s = v.Is(Kind::kString) ? v.AsString() : v.ToString();
        // For %s and %v the precision is a limit in characters: "%.2s" of "héllo" gives "hé",
        // which is three bytes.
        if (prec >= 0) {
          auto rs = Runes(s);
          if (rs.size() > size_t(prec)) s = FromRunes(rs, 0, size_t(prec));
        }
        break;
      // An integer that fits int64 is quoted as a character, any other number is a bad verb, and
      // the rest is quoted as text.
      case 'q':
        // Go quotes an integer as the character it codes.
        if (v.Is(Kind::kNumber) && !GoFloat(v.AsNumber()) && v.AsNumber().AsInt64())
          s = base::QuoteRune(*v.AsNumber().AsInt64());
        else if (v.Is(Kind::kNumber))
          s = BadVerb(verb, v);
        else
          QuoteString(v.Is(Kind::kString) ? v.AsString() : v.ToString(), &s);
        break;
      case 't':
        s = v.Is(Kind::kBool) ? (v.AsBool() ? "true" : "false") : "%!t(" + v.ToString() + ")";
        break;
      case 'd':
        if (v.Is(Kind::kNumber)) {
          s = FormatNumberGo(v, 'd', prec);
          // A negative number brings its own sign, so the plus is added for zero and above.
          if (!flags.empty() && flags.find('+') != std::string::npos && v.AsNumber().Sign() >= 0)
            s = "+" + s;
        } else {
          s = "%!d(" + std::string(TypeNameOf(v)) + "=" + v.ToString() + ")";
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        // Integers reach Go as int or *big.Int, which have no float verbs.
        if (v.Is(Kind::kNumber) && GoFloat(v.AsNumber()))
          s = FormatNumberGo(v, verb == 'F' ? 'f' : verb, prec);
        else
          s = BadVerb(verb, v);
        break;
      case 'x':
      case 'X':
      case 'o':
      case 'O':
      case 'b':
        if (v.Is(Kind::kNumber) && !GoFloat(v.AsNumber())) {
          s = GoIntegerVerb(v.AsNumber(), verb, flags);
        } else if (v.Is(Kind::kNumber) && verb != 'o' && verb != 'O') {
          // Octal has no form for floats and falls through to the bad verb text. %b passes -1 so
          // that a precision given with it is left out.
          s = GoFloatVerb(v.AsNumber().ToDouble(), verb, verb == 'b' ? -1 : prec);
        } else if (!v.Is(Kind::kNumber) && (verb == 'x' || verb == 'X')) {
          // Everything but a number is handed over as its text.
          const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
          std::string in = v.Is(Kind::kString) ? v.AsString() : v.ToString();
          // Here the precision limits input bytes, not output digits: "%.1x" of "abc" takes one
          // byte and prints "61".
          if (prec >= 0 && size_t(prec) < in.size()) in = in.substr(0, size_t(prec));
          if (flags.find('#') != std::string::npos) s = verb == 'X' ? "0X" : "0x";
          // The bytes are read as unsigned so that values from 0x80 up give table indexes of 8 to
          // 15 and not negative ones.
          for (unsigned char ch : in) s += digits[ch >> 4], s += digits[ch & 15];
        } else {
          s = BadVerb(verb, v);
        }
        break;
      case 'c':
        if (v.Is(Kind::kNumber) && v.AsNumber().AsInt64())
          AppendUtf8(uint32_t(*v.AsNumber().AsInt64()), &s);
        break;
      default:
        s = BadVerb(verb, v);
    }
    if (width > 0) {
      // Width counts characters, so accented text lines up the same as plain text. Text that is
      // already wide enough is never cut.
      size_t len = RuneCount(s);
      if (len < size_t(width)) {
        size_t pad = size_t(width) - len;
        // The minus flag is tested first and therefore wins over the zero flag when both are
        // given.
        if (flags.find('-') != std::string::npos)
          s += std::string(pad, ' ');
        else if (flags.find('0') != std::string::npos && verb != 's' && verb != 'v') {
          // Zeros go between the sign and the digits: "%06d" of -42 gives "-00042".
          size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
          s.insert(sign, std::string(pad, '0'));
        } else
          s = std::string(pad, ' ') + s;
      }
    }
    out += s;
  }
  // Operands left over are listed at the end with their type names, separated by commas, as Go
  // does.
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size(); ++k) {
      if (k > ai) out += ", ";
      out += TypeNameOf(args[k]) + "=" +
             (args[k].Is(Kind::kString) ? args[k].AsString() : args[k].ToString());
    }
    out += ")";
  }
  return out;
}

// Lets an operand be one string or a collection of them; a single string becomes a list of one.
// pos is the operand's number in the error text, counted from 1. The first element that is not a
// string fails the whole operand.
base::Result<std::vector<std::string>> StringsOf(const Value& v, int pos) {
  std::vector<std::string> out;
  if (v.Is(Kind::kString)) return std::vector<std::string>{v.AsString()};
  if (!v.Is(Kind::kArray) && !v.Is(Kind::kSet))
    return base::Fail(OperandTypeError(pos, v, "one of {string, set, array}"));
  for (const auto& x : v.Items()) {
    if (!x.Is(Kind::kString))
      return base::Fail(
          TypeError(fmt::format("operand {} must be {} of strings but got {} containing {}", pos,
                                KindName(v.kind()), KindName(v.kind()), TypeNameOf(x))));
    out.push_back(x.AsString());
  }
  return out;
}

}  // namespace

void RegisterStringBuiltins(BuiltinRegistry* r) {
  Def(r, "concat", {"string", "any"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    if (!a[1].Is(Kind::kArray) && !a[1].Is(Kind::kSet)) return Bad(2, a[1], "one of {set, array}");
    // Measured first: one allocation of the whole text, refused at once
    // when it is past what the evaluation may hold.
    std::string_view sep = a[0].StringView();
    // Counts a separator for every element, one more than is written. Joining "a" and "b" with ",
    // " reserves 6 bytes for a text of 4, so out never has to grow.
    size_t total = 0;
    for (const auto& x : a[1].Items()) {
      if (!x.Is(Kind::kString)) return Bad(2, a[1], "set of strings");
      total += x.StringView().size() + sep.size();
    }
    std::string out;
    out.reserve(total);
    // A flag instead of a test for empty out, because leading empty strings still need their
    // separator: ["", "a"] joined by "," is ",a".
    bool first = true;
    for (const auto& x : a[1].Items()) {
      if (!first) out += sep;
      first = false;
      out += x.StringView();
    }
    return Value::Str(std::move(out));
  });
  // Views, not AsString(): a document's strings then never grow a copy.
  auto s2 = [r](const char* name, bool (*f)(std::string_view, std::string_view)) {
    // The function pointer f is captured by value, since the registered built-in is called long
    // after this helper has returned.
    Def(r, name, {"string", "string"}, "boolean", [f](Ctx&, Args a) -> Out {
      REGO_STR(0);
      REGO_STR(1);
      return Value::Bool(f(a[0].StringView(), a[1].StringView()));
    });
  };
  s2("contains", [](std::string_view a, std::string_view b) { return a.find(b) != a.npos; });
  s2("startswith", [](std::string_view a, std::string_view b) { return a.starts_with(b); });
  s2("endswith", [](std::string_view a, std::string_view b) { return a.ends_with(b); });
  Def(r, "strings.any_prefix_match", {"any", "any"}, "boolean", [](Ctx&, Args a) -> Out {
    auto xs = StringsOf(a[0], 1);
    if (!xs) return std::unexpected(xs.error());
    auto ps = StringsOf(a[1], 2);
    if (!ps) return std::unexpected(ps.error());
    // Stops at the first pair that fits; if either list is empty the answer is false. compare
    // shortens its range when x is shorter than p, which then differs from p.
    for (const auto& x : *xs)
      for (const auto& p : *ps)
        if (x.compare(0, p.size(), p) == 0) return Value::Bool(true);
    return Value::Bool(false);
  });
  Def(r, "strings.any_suffix_match", {"any", "any"}, "boolean", [](Ctx&, Args a) -> Out {
    auto xs = StringsOf(a[0], 1);
    if (!xs) return std::unexpected(xs.error());
    auto ps = StringsOf(a[1], 2);
    if (!ps) return std::unexpected(ps.error());
    // The size test has to come first: the subtraction is unsigned and would wrap for a suffix
    // longer than the string.
    for (const auto& x : *xs)
      for (const auto& p : *ps)
        if (x.size() >= p.size() && x.compare(x.size() - p.size(), p.size(), p) == 0)
          return Value::Bool(true);
    return Value::Bool(false);
  });
  Def(r, "format_int", {"number", "number"}, "string", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    REGO_NUM(1);
    auto base = a[1].AsNumber().AsInt64();
    if (!base || (*base != 2 && *base != 8 && *base != 10 && *base != 16))
      return Err("operand 2 must be one of {{2, 8, 10, 16}}");
    // Fractions are cut toward zero, as Go's big.Float Int does.
    const Number& in = a[0].AsNumber();
    // Floor alone would turn -3.7 into -4, so negative numbers use Ceil and give -3.
    Number n = in.Sign() < 0 ? in.Ceil() : in.Floor();
    // Base 10 is answered before the conversion to int64, so decimal output has no size limit. The
    // other bases work on 64 bits and report larger numbers as an error.
    if (*base == 10) return Value::Str(n.ToString());
    auto x = n.AsInt64();
    if (!x) return Err("number too large");
    std::string t;
    bool neg = *x < 0;
    // The magnitude is formed in unsigned arithmetic because negating the smallest int64 would
    // overflow.
    uint64_t u = neg ? uint64_t(0) - uint64_t(*x) : uint64_t(*x);
    // Digits come out lowest first and are reversed at the end: 6 in base 2 collects "011" and
    // returns "110". The body runs at least once, so 0 prints as "0".
    do {
      t += "0123456789abcdef"[u % uint64_t(*base)];
      u /= uint64_t(*base);
    } while (u);
    // Added last because the reversal moves it to the front.
    if (neg) t += '-';
    return Value::Str(std::string(t.rbegin(), t.rend()));
  });
  Def(r, "indexof", {"string", "string"}, "number", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    // Both texts are decoded so that the result counts characters: "l" in "héllo" is at 2, while
    // its byte offset is 3.
    auto hs = Runes(a[0].AsString()), nd = Runes(a[1].AsString());
    if (nd.empty()) return Err("empty search character");
    auto it = std::search(hs.begin(), hs.end(), nd.begin(), nd.end());
    return Value::Int(it == hs.end() ? -1 : int64_t(it - hs.begin()));
  });
  Def(r, "indexof_n", {"string", "string"}, "array", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    auto hs = Runes(a[0].AsString()), nd = Runes(a[1].AsString());
    std::vector<Value> out;
    if (nd.empty()) return Err("empty search character");
    // The search resumes one character after the start of a match, so overlapping matches count:
    // "aa" in "aaa" gives [0, 1].
    for (auto it = hs.begin(); (it = std::search(it, hs.end(), nd.begin(), nd.end())) != hs.end();
         ++it)
      out.push_back(Value::Int(int64_t(it - hs.begin())));
    return Value::Array(std::move(out));
  });
  Def(r, "lower", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Str(MapCase(a[0].AsString(), utf8proc_tolower));
  });
  Def(r, "upper", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    return Value::Str(MapCase(a[0].AsString(), utf8proc_toupper));
  });
  auto replace_all = [](const std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) {
      // Go inserts the replacement around every rune.
      auto rs = Runes(s);
      // With an empty search text, "ab" and "-" give "-a-b-"; an empty s gives the replacement
      // once.
      std::string out = to;
      for (size_t i = 0; i < rs.size(); ++i) out += FromRunes(rs, i, i + 1) + to;
      return out;
    }
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t f = s.find(from, pos);
      if (f == std::string::npos) break;
      out += s.substr(pos, f - pos) + to;
      // Goes on behind the match in s, so text that was inserted is never searched again.
      pos = f + from.size();
    }
    return out + s.substr(pos);
  };
  Def(r, "replace", {"string", "string", "string"}, "string", [replace_all](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    REGO_STR(2);
    return Value::Str(replace_all(a[0].AsString(), a[1].AsString(), a[2].AsString()));
  });
  Def(r, "strings.replace_n", {"object", "string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kObject, "object");
    REGO_STR(1);
    const std::string& s = a[1].AsString();
    std::string out;
    // Go's Replacer: at each position the first matching old string (in argument order) wins.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [k, v] : a[0].Fields()) {
      if (!k.Is(Kind::kString)) return Bad(1, a[0], "object[string: string]");
      if (!v.Is(Kind::kString)) return Bad(1, a[0], "object[string: string]");
      pairs.emplace_back(k.AsString(), v.AsString());
    }
    // Points into pairs, so pairs must not change after this. Object keys are unique, which leaves
    // at most one empty key.
    const std::string* empty_to = nullptr;
    for (const auto& [from, to] : pairs)
      if (from.empty()) empty_to = &to;
    // Includes the position after the last character, where an empty key still inserts.
    // Replacements are not scanned again: {"a": "b", "b": "c"} turns "ab" into "bc".
    for (size_t i = 0; i <= s.size();) {
      bool hit = false;
      for (const auto& [from, to] : pairs) {
        if (!from.empty() && s.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          hit = true;
          break;
        }
      }
      // After a replacement the empty key is not applied at that spot. {"": "-", "a": "x"} turns
      // "ab" into "x-b-".
      if (hit) continue;
      // An empty old string matches between every two characters.
      if (empty_to) out += *empty_to;
      if (i == s.size()) break;
      out += s[i++];
    }
    return Value::Str(out);
  });
  Def(r, "split", {"string", "string"}, "array", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    const std::string &s = a[0].AsString(), &d = a[1].AsString();
    std::vector<Value> out;
    // An empty delimiter splits into characters, and an empty text then gives an empty array.
    if (d.empty()) {
      auto rs = Runes(s);
      for (size_t i = 0; i < rs.size(); ++i) out.push_back(Value::Str(FromRunes(rs, i, i + 1)));
      return Value::Array(std::move(out));
    }
    size_t pos = 0;
    while (true) {
      size_t f = s.find(d, pos);
      if (f == std::string::npos) break;
      out.push_back(Value::Str(s.substr(pos, f - pos)));
      pos = f + d.size();
    }
    // What follows the last delimiter is always added, even if empty: "a," split by "," gives
    // ["a", ""], and "" gives [""].
    out.push_back(Value::Str(s.substr(pos)));
    return Value::Array(std::move(out));
  });
  Def(r, "sprintf", {"string", "array"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_KIND(1, Kind::kArray, "array");
    return Value::Str(Sprintf(a[0].AsString(), a[1].Items()));
  });
  Def(r, "substring", {"string", "number", "number"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_NUM(1);
    REGO_NUM(2);
    if (!a[1].AsNumber().IsInt()) return Bad(2, a[1], "integer");
    if (!a[2].AsNumber().IsInt()) return Bad(3, a[2], "integer");
    auto rs = Runes(a[0].AsString());
    int64_t start = a[1].AsNumber().AsInt64().value_or(0),
            len = a[2].AsNumber().AsInt64().value_or(0);
    // Negative offsets have to be refused before the cast to size_t below, which would make them
    // huge.
    if (start < 0) return Err("negative offset");
    if (size_t(start) >= rs.size()) return Value::Str("");
    // A negative length means up to the end. Otherwise the end is cut to the text: offset 1 and
    // length 3 of "hello" take characters 1 to 3, "ell".
    size_t end = len < 0 ? rs.size() : std::min(rs.size(), size_t(start + len));
    return Value::Str(FromRunes(rs, size_t(start), end));
  });
  Def(r, "trim", {"string", "string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    return Value::Str(Trim(a[0].AsString(), a[1].AsString(), true, true));
  });
  Def(r, "trim_left", {"string", "string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    return Value::Str(Trim(a[0].AsString(), a[1].AsString(), true, false));
  });
  Def(r, "trim_right", {"string", "string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    return Value::Str(Trim(a[0].AsString(), a[1].AsString(), false, true));
  });
  Def(r, "trim_prefix", {"string", "string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    const std::string &s = a[0].AsString(), &p = a[1].AsString();
    // Removes the prefix as a whole and once, unlike trim_left, which drops any run of the given
    // characters.
    return Value::Str(s.compare(0, p.size(), p) == 0 ? s.substr(p.size()) : s);
  });
  Def(r, "trim_suffix", {"string", "string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    const std::string &s = a[0].AsString(), &p = a[1].AsString();
    if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0)
      return Value::Str(s.substr(0, s.size() - p.size()));
    return Value::Str(s);
  });
  Def(r, "trim_space", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    // The last two are U+0085 and U+00A0, which take two bytes each in UTF-8; Trim compares code
    // points, so they match as characters.
    return Value::Str(Trim(a[0].AsString(), " \t\n\r\v\f\u0085\u00a0", true, true));
  });
  Def(r, "strings.reverse", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    auto rs = Runes(a[0].AsString());
    // Reversing code points instead of bytes keeps multi-byte characters intact.
    std::reverse(rs.begin(), rs.end());
    return Value::Str(FromRunes(rs, 0, rs.size()));
  });
  Def(r, "strings.count", {"string", "string"}, "number", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    const std::string &s = a[0].AsString(), &sub = a[1].AsString();
    // An empty text is found before every character and at the end, so "abc" gives 4.
    if (sub.empty()) return Value::Int(int64_t(RuneCount(s)) + 1);
    int64_t n = 0;
    // Continues behind each match, so matches do not overlap: "aa" occurs twice in "aaaa". This
    // differs from indexof_n.
    for (size_t p = 0; (p = s.find(sub, p)) != std::string::npos; p += sub.size()) ++n;
    return Value::Int(n);
  });

  // Regular expressions.
  Def(r, "regex.is_valid", {"string"}, "boolean", [](Ctx&, Args a) -> Out {
    // An operand that is not a string gives false here, where the other regex built-ins report an
    // error.
    if (!a[0].Is(Kind::kString)) return Value::Bool(false);
    return Value::Bool(Regex(a[0].AsString())->ok());
  });
  Def(r, "regex.match", {"string", "string"}, "boolean", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    auto re = Regex(a[0].AsString());
    if (!re->ok()) return Err("error parsing regexp: {}", re->error());
    // Finds the pattern anywhere in the text; a policy that wants the whole text matched has to
    // anchor the pattern itself.
    return Value::Bool(RE2::PartialMatch(a[1].AsString(), *re));
  });
  // A second name for the same function. It has to stay after the registration of regex.match,
  // because Find looks that entry up right here.
  r->Register({.name = "re_match", .args = {"string", "string"}, .result = "boolean"},
              r->Find("regex.match")->fn);
  auto find_all = [](const RE2& re, const std::string& s, int64_t n, bool submatch) {
    std::vector<Value> out;
    re2::StringPiece input(s);
    // Group 0 is the whole match, hence one more than the pattern's own groups.
    int groups = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> m;
    m.resize(size_t(groups));
    size_t pos = 0;
    // A negative n sets no limit. pos may equal the size of the text, so that a pattern that can
    // be empty still matches at the end.
    while ((n < 0 || int64_t(out.size()) < n) && pos <= s.size()) {
      // Passes a start position instead of a shortened text, so ^ and \b still see what comes
      // before pos.
      if (!re.Match(input, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
      size_t start = size_t(m[0].data() - s.data()), end = start + m[0].size();
      if (submatch) {
        std::vector<Value> g;
        // A group that took no part in the match has a null pointer and is given as an empty
        // string, which keeps later groups at their index.
        for (const auto& x : m) g.push_back(Value::Str(x.data() ? std::string(x) : ""));
        out.push_back(Value::Array(std::move(g)));
      } else {
        out.push_back(Value::Str(std::string(m[0])));
      }
      if (end == start) {
        // An empty match moves on by one whole character, as Go does.
        pos = end + 1;
        while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
      } else {
        pos = end;
      }
    }
    return out;
  };
  Def(r, "regex.find_n", {"string", "string", "number"}, "array", [find_all](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    REGO_NUM(2);
    auto re = Regex(a[0].AsString());
    if (!re->ok()) return Err("error parsing regexp: {}", re->error());
    // A count for which AsInt64 gives no value becomes -1, which find_all reads as no limit.
    return Value::Array(
        find_all(*re, a[1].AsString(), a[2].AsNumber().AsInt64().value_or(-1), false));
  });
  Def(r, "regex.find_all_string_submatch_n", {"string", "string", "number"}, "array",
      [find_all](Ctx&, Args a) -> Out {
        REGO_STR(0);
        REGO_STR(1);
        REGO_NUM(2);
        auto re = Regex(a[0].AsString());
        if (!re->ok()) return Err("error parsing regexp: {}", re->error());
        return Value::Array(
            find_all(*re, a[1].AsString(), a[2].AsNumber().AsInt64().value_or(-1), true));
      });
  Def(r, "regex.split", {"string", "string"}, "array", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    auto re = Regex(a[0].AsString());
    if (!re->ok()) return Err("error parsing regexp: {}", re->error());
    const std::string& s = a[1].AsString();
    std::vector<Value> out;
    re2::StringPiece input(s), m;
    // last is where the current piece begins and pos where the next search begins. They part after
    // an empty match, which moves pos ahead by one but leaves the piece open.
    size_t pos = 0, last = 0;
    while (pos <= s.size() && re->Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
      size_t start = size_t(m.data() - s.data()), end = start + m.size();
      if (end == start) {
        // Empty matches at either end of the text do not split, so no empty pieces appear there.
        // An empty pattern on "abc" skips 0, cuts at 1 and 2, stops at 3 and gives ["a", "b",
        // "c"].
        if (start >= s.size()) break;
        if (start == 0) {
          pos = 1;
          continue;
        }
      }
      out.push_back(Value::Str(s.substr(last, start - last)));
      last = end;
      pos = end == start ? end + 1 : end;
    }
    // The rest after the last separator; without any match this is the whole text.
    out.push_back(Value::Str(s.substr(last)));
    return Value::Array(std::move(out));
  });
  Def(r, "regex.replace", {"string", "string", "string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    REGO_STR(1);
    REGO_STR(2);
    // The text comes first here and the pattern second, the reverse of the other regex built-ins.
    auto re = Regex(a[1].AsString());
    if (!re->ok()) return Err("error parsing regexp: {}", re->error());
    // Go's $1 / ${1} become RE2's \1.
    std::string rep;
    const std::string& src = a[2].AsString();
    // A backslash is special to RE2 but not to Go, so it is doubled to stay literal. "${2}x"
    // becomes "\2x"; a dollar sign that fits neither form is copied as it is.
    for (size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\\')
        rep += "\\\\";
      else if (src[i] == '$' && i + 1 < src.size() &&
               isdigit(static_cast<unsigned char>(src[i + 1])))
        rep += '\\', rep += src[++i];
      else if (src[i] == '$' && i + 3 < src.size() && src[i + 1] == '{' &&
               isdigit(static_cast<unsigned char>(src[i + 2])) && src[i + 3] == '}')
        rep += '\\', rep += src[i + 2], i += 3;
      else
        rep += src[i];
    }
    std::string s = a[0].AsString();
    // GlobalReplace edits the string in place, so s is a copy of the operand.
    RE2::GlobalReplace(&s, *re, rep);
    return Value::Str(s);
  });
  Def(r, "regex.template_match", {"string", "string", "string", "string"}, "boolean",
      [](Ctx&, Args a) -> Out {
        REGO_STR(0);
        REGO_STR(1);
        REGO_STR(2);
        REGO_STR(3);
        // Pattern text between the delimiters is a regex; the rest is literal.
        const std::string &t = a[0].AsString(), &s = a[1].AsString(), &l = a[2].AsString(),
                          &rd = a[3].AsString();
        std::string re;
        size_t pos = 0;
        while (true) {
          size_t b = t.find(l, pos);
          if (b == std::string::npos) {
            re += RE2::QuoteMeta(t.substr(pos));
            break;
          }
          // The first closing delimiter ends the pattern part, so delimiters do not nest and the
          // pattern text cannot contain the closing one.
          size_t e = t.find(rd, b + l.size());
          if (e == std::string::npos) return Err("unbalanced delimiters");
          // The literal part is escaped and the pattern part put in parentheses, which confines an
          // alternation to its place: "a.{b|c}" with braces as delimiters becomes "a\.(b|c)".
          re += RE2::QuoteMeta(t.substr(pos, b - pos)) + "(" +
                t.substr(b + l.size(), e - b - l.size()) + ")";
          pos = e + rd.size();
        }
        auto rx = Regex("^" + re + "$");
        if (!rx->ok()) return Err("error parsing regexp: {}", rx->error());
        // The whole text has to match, so a template without delimiters comes down to comparing
        // for equality.
        return Value::Bool(RE2::FullMatch(s, *rx));
      });
  Def(r, "glob.quote_meta", {"string"}, "string", [](Ctx&, Args a) -> Out {
    REGO_STR(0);
    std::string out;
    for (char c : a[0].AsString()) {
      // Puts a backslash before each special character: "a*b" becomes "a\*b". The characters are
      // all ASCII, so going byte by byte cannot split a multi-byte one.
      if (std::string("*?\\[]{}").find(c) != std::string::npos) out += '\\';
      out += c;
    }
    return Value::Str(out);
  });
}

}  // namespace rego
