#include "materials/ai/raw_message.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace qb::materials::ai::session {

namespace {

// Hex digits as the encoder writes them in \u escapes: lower case.
int LowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One pass over a text that accepts only the encoder's own form. The depth
// is not bounded here: the nesting lives on `keys_` and `open_`, not the
// stack.
class EncoderForm {
 public:
  explicit EncoderForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Check() {
    for (;;) {
      // A value is expected.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            break;
          }
          open_.push_back('{');
          marks_.push_back(keys_.size());
          if (!Key()) return false;
          continue;
        case '[':
          ++p_;
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          open_.push_back('[');
          continue;
        case '"':
          if (!String()) return false;
          break;
        case 't':
          if (!Literal("true")) return false;
          break;
        case 'f':
          if (!Literal("false")) return false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          break;
        default:
          if (!Integer()) return false;
      }
      // A value ended: close what ends with it, then the next member or
      // element, or the end of the text.
      for (;;) {
        if (open_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        char close = open_.back() == '{' ? '}' : ']';
        if (*p_ == ',') {
          ++p_;
          if (open_.back() == '{' && !Key()) return false;
          break;
        }
        if (*p_ != close) return false;
        ++p_;
        if (close == '}' && !DistinctKeys()) return false;
        open_.pop_back();
      }
    }
  }

 private:
  // A member name and its colon; the name is kept to find repeats.
  bool Key() {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    if (!String()) return false;
    keys_.emplace_back(start, static_cast<size_t>(p_ - 1 - start));
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // Escapes are the encoder's own, so two names are the same exactly when
  // their bytes are.
  bool DistinctKeys() {
    size_t mark = marks_.back();
    marks_.pop_back();
    auto first = keys_.begin() + static_cast<std::ptrdiff_t>(mark);
    size_t n = keys_.size() - mark;
    bool distinct = true;
    if (n <= 8) {
      for (auto a = first; distinct && a != keys_.end(); ++a) {
        for (auto b = a + 1; b != keys_.end(); ++b) {
          if (*a == *b) {
            distinct = false;
            break;
          }
        }
      }
    } else {
      std::sort(first, keys_.end());
      distinct = std::adjacent_find(first, keys_.end()) == keys_.end();
    }
    keys_.resize(mark);
    return distinct;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // Integers only, as the encoder writes a 64-bit one back: no "-0", no
  // leading zero, within int64 below zero and uint64 above.
  bool Integer() {
    bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (*digits == '0') return n == 1 && !negative;
    std::string_view d(digits, n);
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return n < limit.size() || (n == limit.size() && d <= limit);
  }

  bool String() {
    ++p_;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        char e = p_[1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          p_ += 2;
          continue;
        }
        // \u00XX for the control characters without a short escape.
        if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
        int hi = LowerHex(p_[4]), lo = LowerHex(p_[5]);
        if (hi < 0 || hi > 1 || lo < 0) return false;
        int code = hi * 16 + lo;
        if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D)
          return false;
        p_ += 6;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!Utf8()) return false;
    }
    return false;
  }

  // One well-formed UTF-8 sequence of two to four bytes.
  bool Utf8() {
    size_t n = base::Utf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
    p_ += n;
    return n > 0;
  }

  const char* p_;
  const char* end_;
  std::vector<char> open_;
  std::vector<size_t> marks_;
  std::vector<std::string_view> keys_;
};

std::string NlohmannText(const base::Json& value) {
  return value.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// A string as the encoder writes it; false (and nothing written) when the
// bytes are not valid UTF-8, which the encoder replaces by its own rule.
bool AppendString(std::string& out, std::string_view s) {
  if (!base::IsValidUtf8(s)) return false;
  base::AppendJsonString(out, s);
  return true;
}

// The encoder's text of a value, written here for the kinds a transcript
// is made of; numbers with a fraction and strings that are not UTF-8 go
// through the encoder itself. The recursion follows the value's nesting,
// which the parser bounded.
void AppendValue(std::string& out, const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      out += "null";
      return;
    case base::Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case base::Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case base::Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case base::Json::value_t::string:
      if (!AppendString(out, v.get_ref<const std::string&>())) out += NlohmannText(v);
      return;
    case base::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const base::Json& e : v.get_ref<const base::Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case base::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const base::Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendString(out, k)) out += NlohmannText(base::Json(k));
        out.push_back(':');
        AppendValue(out, e);
      }
      out.push_back('}');
      return;
    }
    default:
      out += NlohmannText(v);
  }
}

// One scratch text per thread: a message is written there, then copied at
// its exact size.
std::string& Scratch() {
  thread_local std::string scratch;
  scratch.clear();
  return scratch;
}

}  // namespace

RawMessage::RawMessage(const base::Json& value) {
  std::string& out = Scratch();
  AppendValue(out, value);
  // Copied at its size: a session holds a million of these, and the slack
  // of a grown text would be most of what they cost.
  text_.assign(out);
}

std::string EncoderText(const base::Json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

RawMessage RawMessage::FromEncoderText(std::string text) {
  RawMessage m;
  m.text_ = std::move(text);
  // Held at its size: a text grown by appending carries up to as much
  // again of slack, and a session holds a million of them.
  m.text_.shrink_to_fit();
  return m;
}

RawMessage RawMessage::Of(std::string_view text, const base::Json& value) {
  if (IsEncoderText(text)) return FromEncoderText(std::string(text));
  return RawMessage(value);
}

base::Json RawMessage::Value() const {
  // The parser keeps its nesting on the heap, so a record nested as deep as
  // it was written reads back.
  base::Json v = base::Json::parse(text_, nullptr, false);
  if (v.is_discarded()) return base::Json();
  return v;
}

RawMessage WithLastMember(const base::Json& entry, std::string_view member,
                          std::string_view value) {
  std::string& out = Scratch();
  AppendValue(out, entry);
  out.pop_back();
  if (out.size() > 1) out.push_back(',');
  AppendValue(out, base::Json(member));
  out.push_back(':');
  // Sized once: a session holds a million of these.
  std::string text;
  text.reserve(out.size() + value.size() + 1);
  text += out;
  text += value;
  text.push_back('}');
  return RawMessage::FromEncoderText(std::move(text));
}

bool IsEncoderText(std::string_view text) { return EncoderForm(text).Check(); }

void EncoderIndenter::Feed(std::string_view part, std::string& out) {
  auto newline = [&] {
    out.push_back('\n');
    out.append(level_ * static_cast<size_t>(indent_), ' ');
  };
  const char* p = part.data();
  const char* end = p + part.size();
  while (p < end) {
    if (in_string_) {
      // Copied whole: quotes inside are escaped, and so are backslashes.
      const char* start = p;
      while (p < end) {
        char c = *p++;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          break;
        }
      }
      out.append(start, static_cast<size_t>(p - start));
      continue;
    }
    char c = *p++;
    if (open_) {
      // An empty object or list stays on its line.
      open_ = false;
      if (c == '}' || c == ']') {
        out.push_back(c);
        continue;
      }
      ++level_;
      newline();
    }
    switch (c) {
      case '"':
        out.push_back(c);
        in_string_ = true;
        break;
      case '{':
      case '[':
        out.push_back(c);
        open_ = true;
        break;
      case '}':
      case ']':
        --level_;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
}

void EncoderIndenter::Finish(std::string& out) {
  if (!open_) return;
  open_ = false;
  ++level_;
  out.push_back('\n');
  out.append(level_ * static_cast<size_t>(indent_), ' ');
}

std::string IndentEncoderText(std::string_view compact, int indent) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  EncoderIndenter indenter(indent);
  indenter.Feed(compact, out);
  indenter.Finish(out);
  return out;
}

}  // namespace qb::materials::ai::session
