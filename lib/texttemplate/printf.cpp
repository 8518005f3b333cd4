// print, println and printf: the default texts of values and the verbs,
// flags, widths and precisions of the formatting language, with its texts
// for verbs that do not fit ("%!d(string=x)"), missing and extra operands.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/gotext.h"
#include "base/utf8.h"
#include "texttemplate/funcs.h"

namespace texttemplate {

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

bool IsString(const Value& v) { return v.Is<std::string>(); }

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  // Width counts characters, not bytes.
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (sp.width < 0 || chars >= size_t(sp.width)) return s;
  size_t n = size_t(sp.width) - chars;
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    if (s.compare(at, 2, "0x") == 0 || s.compare(at, 2, "0X") == 0 || s.compare(at, 2, "0b") == 0 ||
        s.compare(at, 2, "0o") == 0)
      at += 2;
    return s.insert(at, n, '0');
  }
  return std::string(n, ' ') + s;
}

std::string BadVerb(const Spec& sp, const Value& v) {
  if (v.Is<Value::Nil>() || v.Is<Value::Missing>()) return fmt::format("%!{}(<nil>)", sp.verb);
  return fmt::format("%!{}({}={})", sp.verb, v.TypeName(), Print(v));
}

std::string Sign(bool neg, const Spec& sp) {
  if (neg) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

// A code point as text; one that is no character prints as U+FFFD.
std::string Utf8(uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out;
  base::AppendUtf8(out, r);
  return out;
}

// A character that quoting leaves as it is (the quote and the backslash
// aside, which are printable too).
bool IsPrintable(uint32_t r) {
  if (r == '"' || r == '\\') return true;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  std::string c = Utf8(r);
  return base::Quote(c) == "\"" + c + "\"";
}

std::string FormatInt(int64_t i, const Spec& sp) {
  bool neg = i < 0;
  uint64_t u = neg ? 0 - uint64_t(i) : uint64_t(i);
  std::string digits, prefix;
  switch (sp.verb) {
    case 'd':
    case 'v':
      digits = std::to_string(u);
      break;
    case 'b':
      digits = fmt::format("{:b}", u);
      if (sp.sharp) prefix = "0b";
      break;
    case 'o':
      digits = fmt::format("{:o}", u);
      if (sp.sharp && digits != "0") prefix = "0";
      break;
    case 'O':
      digits = fmt::format("{:o}", u);
      prefix = "0o";
      break;
    case 'x':
      digits = fmt::format("{:x}", u);
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      digits = fmt::format("{:X}", u);
      if (sp.sharp) prefix = "0X";
      break;
    case 'c':
      return Pad(Utf8(uint32_t(i)), sp, false);
    case 'U': {
      // As the bits of the number; "%#U" adds the character when printable.
      uint64_t bits = uint64_t(i);
      std::string hex = fmt::format("{:X}", bits);
      size_t want = sp.prec > 4 ? size_t(sp.prec) : 4;
      if (hex.size() < want) hex.insert(0, want - hex.size(), '0');
      std::string text = "U+" + hex;
      if (sp.sharp && bits <= 0x10FFFF && IsPrintable(uint32_t(bits)))
        text += " '" + Utf8(uint32_t(bits)) + "'";
      return Pad(text, sp, false);
    }
    default:
      return BadVerb(sp, Value(i));
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && u == 0) digits.clear();
    if (digits.size() < size_t(sp.prec)) digits.insert(0, size_t(sp.prec) - digits.size(), '0');
  }
  Spec pad = sp;
  if (sp.prec >= 0) pad.zero = false;
  return Pad(Sign(neg, sp) + prefix + digits, pad, true);
}

// A finite float as its 53-bit mantissa, the leading bit set unless it is
// subnormal, and the power of two of that bit: d = mant * 2^(exp - 52).
std::pair<uint64_t, int> Decompose(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  int exp = int((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  if (exp == 0) {
    ++exp;  // subnormal
  } else {
    mant |= uint64_t{1} << 52;
  }
  return {mant, exp - 1023};
}

// The hexadecimal form of a finite, non-negative float: "0x1.8p+01", with
// `prec` hexadecimal digits after the point (all that it takes when
// negative), the exponent in at least two digits.
std::string HexFloat(double d, int prec, bool upper) {
  auto [mant, exp] = Decompose(d);
  if (mant == 0) exp = 0;
  // The leading 1, if any, at bit 60.
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = unsigned(prec) * 4;
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = upper ? "0X" : "0x";
  out += char('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += upper ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  out += fmt::format("{:02d}", exp < 0 ? -exp : exp);
  return out;
}

// The binary form of a finite, non-negative float: the integer mantissa,
// "p" and the power of two ("4503599627370496p-52" for 1).
std::string BinaryFloat(double d) {
  auto [mant, exp] = Decompose(d);
  exp -= 52;
  return fmt::format("{}p{}{}", mant, exp >= 0 ? "+" : "", exp);
}

std::string FormatFloatVerb(double d, const Spec& sp) {
  if (std::isnan(d) || std::isinf(d)) {
    std::string s = std::isnan(d) ? "NaN"
                    : d > 0       ? (sp.space && !sp.plus ? " Inf" : "+Inf")
                                  : "-Inf";
    if (std::isnan(d) && (sp.plus || sp.space)) s = (sp.plus ? "+" : " ") + s;
    Spec p = sp;
    p.zero = false;
    return Pad(s, p, false);
  }
  char verb = sp.verb;
  std::string body;
  if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    body = base::FormatFloat(std::fabs(d));
    if (verb == 'G')
      for (char& c : body) c = char(std::toupper(static_cast<unsigned char>(c)));
  } else if (verb == 'v' || verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' ||
             verb == 'g' || verb == 'G') {
    char f[16];
    std::snprintf(f, sizeof f, "%%.%d%c", sp.prec < 0 ? 6 : sp.prec,
                  verb == 'F'   ? 'f'
                  : verb == 'v' ? 'g'
                                : verb);
    // As long as the text is: a precision may ask for a million digits.
    int n = std::snprintf(nullptr, 0, f, std::fabs(d));
    body.resize(size_t(n) + 1);
    std::snprintf(body.data(), body.size(), f, std::fabs(d));
    body.resize(size_t(n));
  } else if (verb == 'x' || verb == 'X') {
    body = HexFloat(std::fabs(d), sp.prec, verb == 'X');
  } else if (verb == 'b') {
    body = BinaryFloat(std::fabs(d));
  } else {
    return BadVerb(sp, Value(d));
  }
  return Pad(Sign(std::signbit(d), sp) + body, sp, true);
}

std::string FormatString(const std::string& s, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      if (sp.verb == 'v' && sp.sharp) return Pad(base::Quote(s), sp, false);
      std::string t = s;
      if (sp.prec >= 0) {
        size_t chars = 0, i = 0;
        for (; i < t.size(); ++i) {
          if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80 && chars++ == size_t(sp.prec))
            break;
        }
        t.resize(i);
      }
      return Pad(std::move(t), sp, false);
    }
    case 'q':
      if (sp.sharp && s.find_first_of("`\n\r") == std::string::npos)
        return Pad("`" + s + "`", sp, false);
      return Pad(base::Quote(s), sp, false);
    case 'x':
    case 'X': {
      std::string out;
      for (size_t i = 0; i < s.size(); ++i) {
        if (sp.space && i) out += ' ';
        if (sp.sharp && (sp.space || i == 0)) out += sp.verb == 'x' ? "0x" : "0X";
        unsigned char c = static_cast<unsigned char>(s[i]);
        out += sp.verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
      }
      return Pad(out, sp, false);
    }
    default:
      return BadVerb(sp, Value(s));
  }
}

std::string FormatValue(const Value& v, const Spec& sp) {
  if (sp.verb == 'T') return Pad(v.TypeName(), sp, false);
  if (v.Is<Value::Nil>() || v.Is<Value::Missing>()) {
    if (sp.verb == 'v') return Pad("<nil>", sp, false);
    return BadVerb(sp, v);
  }
  if (v.Is<bool>()) {
    if (sp.verb != 'v' && sp.verb != 't') return BadVerb(sp, v);
    return Pad(v.As<bool>() ? "true" : "false", sp, false);
  }
  if (v.Is<int64_t>()) {
    int64_t i = v.As<int64_t>();
    if (sp.verb == 'e' || sp.verb == 'E' || sp.verb == 'f' || sp.verb == 'F' || sp.verb == 'g' ||
        sp.verb == 'G' || sp.verb == 's' || sp.verb == 't')
      return BadVerb(sp, v);
    if (sp.verb == 'q') {
      std::string q = base::Quote(Utf8(uint32_t(i)));
      return Pad("'" + (q == "\"'\"" ? std::string("\\'") : q.substr(1, q.size() - 2)) + "'", sp,
                 false);
    }
    return FormatInt(i, sp);
  }
  if (v.Is<double>()) return FormatFloatVerb(v.As<double>(), sp);
  if (v.Is<std::string>()) return FormatString(v.As<std::string>(), sp);
  if (v.Is<Value::ListPtr>()) {
    std::string out = "[";
    const auto& l = *v.As<Value::ListPtr>();
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out += ' ';
      out += FormatValue(l[i], sp);
    }
    return out + "]";
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, e] : v.As<Value::MapPtr>()->items) {
    if (!first) out += ' ';
    first = false;
    out += FormatValue(Value(k), sp) + ":" + FormatValue(e, sp);
  }
  return out + "]";
}

}  // namespace

std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !IsString(args[i]) && !IsString(args[i - 1])) out += ' ';
    out += Print(args[i]);
  }
  return out;
}

std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += Print(args[i]);
  }
  return out + "\n";
}

namespace {

// Widths, precisions and argument indexes past a million are no numbers.
constexpr int64_t kMaxNumber = 1'000'000;

// The digits at `i`: false (and `i` at the end of the format) when they
// run past kMaxNumber, false with `i` unmoved when there are none.
bool ParseNumber(std::string_view f, size_t& i, size_t end, int& num) {
  num = 0;
  bool any = false;
  for (; i < end && f[i] >= '0' && f[i] <= '9'; ++i) {
    if (num > kMaxNumber) {
      i = f.size();
      num = 0;
      return false;
    }
    num = num * 10 + (f[i] - '0');
    any = true;
  }
  return any;
}

struct Formatter {
  std::string_view f;
  std::span<const Value> args;
  std::string out;
  size_t i = 0;
  size_t arg = 0;
  bool reordered = false;
  bool good_arg = true;

  // An argument index "[n]" at `i`: moves to that argument when it is one.
  bool ArgIndex() {
    if (i >= f.size() || f[i] != '[') return false;
    reordered = true;
    size_t close = f.size() - i < 3 ? std::string_view::npos : f.find(']', i + 1);
    if (close == std::string_view::npos) {
      ++i;
      good_arg = false;
      return false;
    }
    size_t at = i + 1;
    int n = 0;
    bool ok = ParseNumber(f, at, close, n) && at == close;
    i = close + 1;
    if (ok && n >= 1 && size_t(n) <= args.size()) {
      arg = size_t(n - 1);
      return true;
    }
    good_arg = false;
    return ok;
  }

  // A '*' width or precision: the next argument, when an int in bounds.
  bool StarArg(int& into) {
    if (arg >= args.size()) return false;
    const Value& v = args[arg++];
    if (!v.Is<int64_t>() || v.As<int64_t>() > kMaxNumber || v.As<int64_t>() < -kMaxNumber)
      return false;
    into = int(v.As<int64_t>());
    return true;
  }

  void Verb() {
    ++i;  // the '%'
    Spec sp;
    good_arg = true;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '#')
        sp.sharp = true;
      else if (c == '0')
        sp.zero = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == '-')
        sp.minus = true;
      else if (c == ' ')
        sp.space = true;
      else
        break;
    }
    bool after_index = ArgIndex();
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (!StarArg(sp.width)) {
        sp.width = -1;
        out += "%!(BADWIDTH)";
      } else if (sp.width < 0) {
        // A negative width pads on the right.
        sp.width = -sp.width;
        sp.minus = true;
      }
      after_index = false;
    } else {
      int n = 0;
      if (ParseNumber(f, i, f.size(), n)) {
        sp.width = n;
        if (after_index) good_arg = false;  // "%[2]5d"
      }
    }
    if (i + 1 < f.size() && f[i] == '.') {
      ++i;
      if (after_index) good_arg = false;  // "%[2].3d"
      after_index = ArgIndex();
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (!StarArg(sp.prec) || sp.prec < 0) {
          // A precision argument that is no count is none at all.
          sp.prec = -1;
          out += "%!(BADPREC)";
        }
        after_index = false;
      } else {
        int n = 0;
        ParseNumber(f, i, f.size(), n);
        sp.prec = n;
      }
    }
    if (!after_index) after_index = ArgIndex();
    if (sp.minus) sp.zero = false;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      return;
    }
    // The verb is a whole character.
    size_t len = 1;
    unsigned char c0 = static_cast<unsigned char>(f[i]);
    if (c0 >= 0xC0) len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : 2;
    std::string verb(f.substr(i, len));
    i += len;
    if (verb == "%") {
      out += '%';
    } else if (!good_arg) {
      out += "%!" + verb + "(BADINDEX)";
    } else if (arg >= args.size()) {
      out += "%!" + verb + "(MISSING)";
    } else if (verb.size() != 1) {
      out += "%!" + verb + "(" + args[arg].TypeName() + "=" + Print(args[arg]) + ")";
      ++arg;
    } else {
      sp.verb = verb[0];
      out += FormatValue(args[arg++], sp);
    }
  }

  std::string Run() {
    while (i < f.size()) {
      if (f[i] != '%') {
        size_t next = f.find('%', i);
        if (next == std::string_view::npos) next = f.size();
        out.append(f.substr(i, next - i));
        i = next;
        continue;
      }
      Verb();
    }
    // Arguments taken out of order may be left unused on purpose.
    if (!reordered && arg < args.size()) {
      out += "%!(EXTRA ";
      for (size_t k = arg; k < args.size(); ++k) {
        if (k > arg) out += ", ";
        if (args[k].Is<Value::Nil>() || args[k].Is<Value::Missing>()) {
          out += "<nil>";
        } else {
          out += args[k].TypeName() + "=" + Print(args[k]);
        }
      }
      out += ")";
    }
    return std::move(out);
  }
};

}  // namespace

std::string Sprintf(std::string_view f, std::span<const Value> args) {
  return Formatter{.f = f, .args = args}.Run();
}

}  // namespace texttemplate
