// print, println and printf: the default texts of values and the verbs,
// flags, widths and precisions of the formatting language, with its texts
// for verbs that do not fit ("%!d(string=x)"), missing and extra operands.
#include <fmt/format.h>

#include <cmath>
#include <cstdio>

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
    case 'U':
      return Pad(fmt::format("U+{:04X}", u), sp, false);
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
  if (verb == 'v' || ((verb == 'g' || verb == 'G') && sp.prec < 0)) {
    body = base::FormatFloat(std::fabs(d));
    if (verb == 'G')
      for (char& c : body) c = char(std::toupper(static_cast<unsigned char>(c)));
  } else if (verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' || verb == 'g' ||
             verb == 'G') {
    char f[16];
    std::snprintf(f, sizeof f, "%%.%d%c", sp.prec < 0 ? 6 : sp.prec, verb == 'F' ? 'f' : verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, f, std::fabs(d));
    body = buf;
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
      return Pad(t, sp, false);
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

std::string Sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      size_t next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out.append(f.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-')
        sp.minus = true, sp.zero = false;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    auto number = [&](int* into, bool is_width) {
      const char* bad = is_width ? "%!(BADWIDTH)" : "%!(BADPREC)";
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (arg < args.size() && args[arg].Is<int64_t>() &&
            std::llabs(args[arg].As<int64_t>()) < 1000000) {
          *into = int(args[arg++].As<int64_t>());
          if (*into < 0) {
            // A negative width pads on the right; a negative precision is none.
            if (is_width) {
              sp.minus = true, sp.zero = false, *into = -*into;
            } else {
              *into = -1;
            }
          }
        } else {
          if (arg < args.size()) ++arg;
          out += bad;
        }
        return;
      }
      if (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        *into = 0;
        while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i])) && *into < 1000000)
          *into = *into * 10 + (f[i++] - '0');
      }
    };
    number(&sp.width, true);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      number(&sp.prec, false);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is a whole character.
    size_t len = 1;
    unsigned char c0 = static_cast<unsigned char>(f[i]);
    if (c0 >= 0xC0) len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : 2;
    std::string verb(f.substr(i, len));
    i += len;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (arg >= args.size()) {
      out += "%!" + verb + "(MISSING)";
      continue;
    }
    if (verb.size() != 1) {
      out += "%!" + verb + "(" + args[arg].TypeName() + "=" + Print(args[arg]) + ")";
      ++arg;
      continue;
    }
    sp.verb = verb[0];
    out += FormatValue(args[arg++], sp);
  }
  if (arg < args.size()) {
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
  return out;
}

}  // namespace texttemplate
