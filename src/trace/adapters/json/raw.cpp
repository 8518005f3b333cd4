/*
 * Reads and writes JSON as raw text slices without building a value tree. Scanner is the grammar
 * check that the object, array and string decoders share: they run it with no output just to find
 * where a value ends, then copy the bytes in between, while compaction and encoding give it a
 * string to fill. The decoders trim the text, peel off the outer bracket and start a new Scanner
 * behind each separator. Failure is an empty optional or false, and a partly built result is
 * dropped with it.
 */
#include "trace/adapters/json/raw.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/json.h"
#include "base/utf8.h"
#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::json {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over a JSON text: checks the grammar and, when `out` is given,
// writes the value compactly.
class Scanner {
 public:
  // Keeps pointers into the text and to out, so both must outlive the scanner. After a failed scan
  // out may hold part of a value, which the caller has to drop or cut back.
  Scanner(std::string_view text, std::string* out, const WriteOptions& options)
      : p_(text.data()), end_(text.data() + text.size()), out_(out), options_(options) {}

  void SkipSpace() {
    while (p_ < end_ && Space(*p_)) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  const char* pos() const { return p_; }

  // depth is the number of containers already open around the value. Callers that peel off the
  // outer bracket themselves pass 1, so the nesting limit falls at the same place as in a whole
  // text scanned from 0.
  bool Value(int depth) {
    SkipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // A byte that starts no value fails in Number, which is how the closing bracket in [1,] is
        // refused.
        return Number();
    }
  }

  // Expects p_ on the opening quote and leaves it behind the closing one. Unchanged bytes gather
  // in a run that is appended in one piece, and escapes already in the input stay in it as
  // written. Bytes are not checked for valid UTF-8.
  bool String() {
    ++p_;
    const char* run = p_;  // bytes copied as they are
    auto flush = [&](const char* to) {
      if (out_) out_->append(run, static_cast<size_t>(to - run));
    };
    if (out_) out_->push_back('"');
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        flush(p_);
        if (out_) out_->push_back('"');
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        char e = p_[1];
        if (e == 'u') {
          if (end_ - p_ < 6) return false;
          for (int i = 2; i < 6; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(p_[i]))) return false;
          }
          p_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          // Stepping over both bytes at once keeps an escaped quote from closing the string and
          // the second of two backslashes from starting another escape.
          p_ += 2;
        } else {
          return false;
        }
        continue;
      }
      // For a<b, flush writes the a, the escape replaces the <, and run restarts at the b. Member
      // names are escaped too, since Object reads them with String.
      if (options_.escape_html && out_) {
        const char* esc = nullptr;
        size_t len = 1;
        if (c == '<') esc = "\\u003c";
        if (c == '>') esc = "\\u003e";
        if (c == '&') esc = "\\u0026";
        // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, hence three bytes replaced;
        // the length test keeps the look-ahead inside the text.
        if (c == 0xE2 && end_ - p_ >= 3 && static_cast<unsigned char>(p_[1]) == 0x80 &&
            (static_cast<unsigned char>(p_[2]) == 0xA8 ||
             static_cast<unsigned char>(p_[2]) == 0xA9)) {
          esc = static_cast<unsigned char>(p_[2]) == 0xA8 ? "\\u2028" : "\\u2029";
          len = 3;
        }
        if (esc) {
          flush(p_);
          out_->append(esc);
          p_ += len;
          run = p_;
          continue;
        }
      }
      ++p_;
    }
    return false;
  }

 private:
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    if (out_) out_->append(word);
    p_ += word.size();
    return true;
  }

  bool Number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    // No digit is taken after a leading zero: in [01] the scan stops behind the 0, and the list
    // then fails because 1 is neither comma nor bracket.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (out_) out_->append(start, static_cast<size_t>(p_ - start));
    return true;
  }

  bool Object(int depth) {
    // Bounds the recursion, since Value and Object call each other once per level of nesting.
    if (depth > base::kMaxJSONDepth) return false;
    ++p_;
    if (out_) out_->push_back('{');
    SkipSpace();
    // The empty object is settled here because the loop insists on a member, which also refuses a
    // comma before the closing brace.
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      if (out_) out_->push_back('}');
      return true;
    }
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"' || !String()) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (out_) out_->push_back(':');
      if (!Value(depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        if (out_) out_->push_back('}');
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      if (out_) out_->push_back(',');
    }
  }

  bool Array(int depth) {
    if (depth > base::kMaxJSONDepth) return false;
    ++p_;
    if (out_) out_->push_back('[');
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      if (out_) out_->push_back(']');
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        if (out_) out_->push_back(']');
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      if (out_) out_->push_back(',');
    }
  }

  const char* p_;
  const char* end_;
  std::string* out_;
  WriteOptions options_;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

// The body of a scanned string literal (quotes excluded), unescaped; lone
// surrogates become U+FFFD.
std::string Unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    const size_t plain = std::min(body.find('\\', i), body.size());
    out.append(body.substr(i, plain - i));
    if (plain == body.size()) break;
    // The scanner let only well-formed escapes through.
    const size_t taken = base::AppendJsonEscape(out, body.substr(plain)).length;
    // At least one byte is passed even for a reported length of zero, so the loop cannot stall.
    i = plain + std::max<size_t>(taken, 1);
  }
  return out;
}

}  // namespace

bool ValidRaw(std::string_view text) {
  Scanner s(text, nullptr, {});
  if (!s.Value(0)) return false;
  s.SkipSpace();
  // In "1 2" the scan succeeds behind the 1, and only this end check refuses the rest.
  return s.AtEnd();
}

// Walks the members one at a time: s reads a name, v the value behind the colon, then s starts
// again behind the comma. For {"a": [1, 2], "b":3} the table gets a with [1, 2], its inner space
// kept, and b with 3.
std::optional<RawObject> DecodeRawObject(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.front() != '{') return std::nullopt;
  Scanner s(text.substr(1), nullptr, {});
  RawObject out;
  s.SkipSpace();
  if (!s.AtEnd() && *s.pos() == '}') {
    const char* after = s.pos() + 1;
    // The text is trimmed, so the closing brace must be its last byte.
    if (after != text.data() + text.size()) return std::nullopt;
    return out;
  }
  for (;;) {
    s.SkipSpace();
    if (s.AtEnd() || *s.pos() != '"') return std::nullopt;
    const char* key_start = s.pos();
    if (!s.String()) return std::nullopt;
    // Leaves out both quotes: for "id" the scan moves 4 bytes, and 4 - 2 gives the length 2.
    std::string key = Unescape(std::string_view(key_start + 1, s.pos() - key_start - 2));
    s.SkipSpace();
    if (s.AtEnd() || *s.pos() != ':') return std::nullopt;
    Scanner v(std::string_view(s.pos() + 1, text.data() + text.size() - s.pos() - 1), nullptr, {});
    v.SkipSpace();
    const char* value_start = v.pos();
    if (!v.Value(1)) return std::nullopt;
    // This must assign rather than emplace, which would keep the first value of a repeated name.
    out[std::move(key)] = std::string(value_start, v.pos());
    v.SkipSpace();
    if (v.AtEnd()) return std::nullopt;
    char c = *v.pos();
    const char* next = v.pos() + 1;
    std::string_view rest(next, text.data() + text.size() - next);
    if (c == '}') {
      if (!Trim(rest).empty()) return std::nullopt;
      return out;
    }
    if (c != ',') return std::nullopt;
    s = Scanner(rest, nullptr, {});
  }
}

std::optional<std::vector<std::string>> DecodeRawArray(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = text.substr(1);
  {
    // An empty list is settled before the loop, which starts with a value and would refuse the
    // bracket.
    std::string_view t = Trim(rest);
    if (!t.empty() && t.front() == ']') {
      if (!Trim(t.substr(1)).empty()) return std::nullopt;
      return out;
    }
  }
  for (;;) {
    Scanner v(rest, nullptr, {});
    v.SkipSpace();
    const char* start = v.pos();
    if (!v.Value(1)) return std::nullopt;
    out.emplace_back(start, v.pos());
    v.SkipSpace();
    if (v.AtEnd()) return std::nullopt;
    char c = *v.pos();
    const char* next = v.pos() + 1;
    rest = std::string_view(next, text.data() + text.size() - next);
    if (c == ']') {
      if (!Trim(rest).empty()) return std::nullopt;
      return out;
    }
    if (c != ',') return std::nullopt;
  }
}

std::optional<std::string> DecodeString(std::string_view raw) {
  raw = Trim(raw);
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  Scanner s(raw, nullptr, {});
  // The end check refuses a text such as "a"b", where the string closes before the last quote.
  if (!s.String() || !s.AtEnd()) return std::nullopt;
  return Unescape(raw.substr(1, raw.size() - 2));
}

std::string StringOr(std::string_view raw) { return DecodeString(raw).value_or(std::string()); }

std::string StringOr(const RawObject& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : StringOr(it->second);
}

std::optional<int64_t> DecodeInt(std::string_view raw) {
  raw = Trim(raw);
  // 1.0 and 1e3 are refused for their spelling, though their values are whole.
  if (raw.empty() || raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  // from_chars takes leading zeros, which JSON forbids: 07 and -07 are refused here, while 0 and
  // -0 both give 0.
  if (raw.front() == '+' || (raw.size() > 1 && raw[0] == '0') ||
      (raw.size() > 2 && raw[0] == '-' && raw[1] == '0'))
    return std::nullopt;
  return n;
}

bool IsTrue(std::string_view raw) { return Trim(raw) == "true"; }

bool IsSet(const RawObject& obj, const std::string& key) {
  auto it = obj.find(key);
  return it != obj.end() && Trim(it->second) != "null";
}

bool IsNull(std::string_view raw) {
  raw = Trim(raw);
  return raw.empty() || raw == "null";
}

// The pointer leads into the map and holds until that member is erased or the map is destroyed.
const std::string* Get(const RawObject& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

// into is written only once a string has been decoded; if the member is absent, null or of another
// type, it keeps what the caller put there.
bool FixedText(const RawObject& obj, std::string_view key, std::string& into) {
  const std::string* m = FoldedMember(obj, key);
  if (!m || IsNull(*m)) return true;
  auto s = DecodeString(*m);
  if (!s) return false;
  into = std::move(*s);
  return true;
}

// One item that is not an object, null included, fails the whole list; an empty list gives an
// empty vector.
std::optional<std::vector<RawObject>> DecodeRawObjects(std::string_view raw) {
  auto items = DecodeRawArray(raw);
  if (!items) return std::nullopt;
  std::vector<RawObject> out;
  out.reserve(items->size());
  for (const std::string& item : *items) {
    auto obj = DecodeRawObject(item);
    if (!obj) return std::nullopt;
    out.push_back(std::move(*obj));
  }
  return out;
}

// The objects pass the scanner again in EncodeRawArray, which changes nothing: the first pass left
// no white space to drop and nothing to escape.
std::string EncodeRawObjects(const std::vector<RawObject>& items, const WriteOptions& options) {
  std::vector<std::string> raw;
  raw.reserve(items.size());
  for (const RawObject& o : items) raw.push_back(EncodeRawObject(o, options));
  return EncodeRawArray(raw, options);
}

// The map runs in byte order, so of several folded matches the greatest name wins: for id, Id
// beats ID.
const std::string* FoldedMember(const RawObject& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &it->second;
  const std::string* folded = nullptr;
  for (const auto& [k, v] : obj) {
    if (FoldEqual(k, key)) folded = &v;
  }
  return folded;
}

std::optional<std::string> CompactRaw(std::string_view raw, const WriteOptions& options) {
  std::string out;
  out.reserve(raw.size());
  Scanner s(raw, &out, options);
  if (!s.Value(0)) return std::nullopt;
  s.SkipSpace();
  if (!s.AtEnd()) return std::nullopt;
  return out;
}

// Compares spelling once white space is gone, not meaning: 1 and 1.0 differ, as do objects with
// the same members whose order differs.
bool SameJSON(std::string_view a, std::string_view b) {
  if (Trim(a).empty() || Trim(b).empty()) return false;
  auto ca = CompactRaw(a, {}), cb = CompactRaw(b, {});
  return ca && cb && *ca == *cb;
}

std::string EncodeString(std::string_view text, const WriteOptions& options) {
  std::string out;
  out.reserve(text.size() + 2);
  base::AppendJsonString(out, text, {.short_escapes = true, .escape_html = options.escape_html});
  if (!options.escape_html) return out;
  // U+2028 and U+2029 end lines in some readers of JSON.
  std::string fixed;
  // Both separators begin with E2 80, so text without that pair skips the second copy.
  if (out.find("\xE2\x80") == std::string::npos) return out;
  fixed.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\xE2' && i + 2 < out.size() && out[i + 1] == '\x80' &&
        (out[i + 2] == '\xA8' || out[i + 2] == '\xA9')) {
      fixed += out[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Two bytes here and one in the loop header pass the three-byte character.
      i += 2;
      continue;
    }
    fixed.push_back(out[i]);
  }
  return fixed;
}

namespace {
// Appends one value, or null in its place. An empty raw text has nothing to scan and becomes null,
// which keeps the surrounding record well formed.
void AppendValue(std::string& out, std::string_view raw, const WriteOptions& options) {
  Scanner s(raw, &out, options);
  size_t mark = out.size();
  if (!s.Value(0)) {
    // The scan may have written before it failed, as for "[1,", so its output is cut off before
    // null goes in.
    out.resize(mark);
    out += "null";
  }
}
}  // namespace

std::string EncodeRawObject(const RawObject& obj, const WriteOptions& options) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : obj) {
    if (!first) out.push_back(',');
    first = false;
    // Names are held unescaped and must be encoded afresh, while values are already JSON and are
    // only compacted.
    out += EncodeString(k, options);
    out.push_back(':');
    AppendValue(out, v, options);
  }
  out.push_back('}');
  return out;
}

std::string EncodeRawArray(const std::vector<std::string>& items, const WriteOptions& options) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    AppendValue(out, items[i], options);
  }
  out.push_back(']');
  return out;
}

}  // namespace qb::trace::adapters::json
