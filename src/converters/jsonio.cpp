/*
 * Reads JSON answers into a tree and writes trees back as indented text, keeping fractional
 * numbers character for character. The parser stores such a number as a string behind a mark byte,
 * and the code after it has to respect that mark: the typed readers refuse it as text, and both
 * writers print it without quotes. WriteDocument dumps a whole tree through the library's
 * serializer, while PrettyWriter appends the same layout value by value, placing commas and
 * indentation from a stack of open containers. A change to the layout or escaping of one writer
 * has to be made in the other too.
 */
#include "converters/jsonio.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "base/utf8.h"
#include "converters/text.h"

namespace qb::converters {

namespace {

// Marks a number kept as text: no string decoded from valid UTF-8 can start
// with this byte.
constexpr char kRawMark = '\xff';

// Builds the tree as base's builder does, but keeps fractional numbers as
// marked text.
class KeepNumbers : public base::JsonTreeBuilder {
 public:
  explicit KeepNumbers(base::Json& root) : JsonTreeBuilder(root, false) {}
  // The double is ignored because it has lost the spelling: 1.50 and 1.5 are the same value. The
  // parser also reports integers beyond 64 bits here, so 18446744073709551616 is kept as text as
  // well.
  bool number_float(double, const std::string& text) {
    std::string s(1, kRawMark);
    s += text;
    return Put(base::Json(std::move(s)));
  }
};

// Replaces marked numbers by placeholders that cannot occur in the data of
// this document and remembers their text.
void Substitute(base::Json& v, const std::string& nonce, std::vector<std::string>& raw) {
  // The third number found becomes the nonce followed by 2, its index in `raw`. WriteDocument
  // reads that index back, so the text has to be pushed before the size is taken.
  if (IsRawNumber(v)) {
    raw.push_back(v.get_ref<const std::string&>().substr(1));
    v = fmt::format("{}{}", nonce, raw.size() - 1);
    return;
  }
  if (v.is_structured())
    for (auto& child : v) Substitute(child, nonce, raw);
}

// Writes the serializer's output with <, > and & escaped: in dumped JSON
// they can only stand inside strings.
class EscapingWriter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit EscapingWriter(std::string& out) : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      const char* esc = s[i] == '<'   ? "\\u003c"
                        : s[i] == '>' ? "\\u003e"
                        : s[i] == '&' ? "\\u0026"
                                      : nullptr;
      if (!esc) continue;
      out_.append(s + from, i - from);
      out_.append(esc, 6);
      from = i + 1;
    }
    out_.append(s + from, n - from);
  }

 private:
  std::string& out_;
};

}  // namespace

base::Result<base::Json> ParseAnswer(std::string_view body) {
  // Declared outside the block because `body` may become a view of it and is still read by the
  // parser below.
  std::string clean;
  if (!base::IsValidUtf8(body)) {
    clean = base::ToValidUtf8(body);
    body = clean;
  }
  base::Json root;
  KeepNumbers sax(root);
  try {
    if (!base::Json::sax_parse(body, &sax) || sax.is_errored()) return base::Fail("invalid JSON");
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return root;
}

bool IsRawNumber(const base::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s[0] == kRawMark;
}

std::string WriteDocument(const base::Json& doc) {
  std::vector<std::string> raw;
  // Filled only when the document holds kept numbers; otherwise `out` stays on the caller's tree
  // and nothing is copied.
  base::Json copy;
  const base::Json* out = &doc;
  // A nonce keeps placeholders apart from any text of the document.
  std::string nonce;
  // The lambda receives itself as `self` to recurse, and stops at the first kept number.
  auto needs_substitution = [](const base::Json& v, auto&& self) -> bool {
    if (IsRawNumber(v)) return true;
    if (v.is_structured())
      for (const auto& c : v)
        if (self(c, self)) return true;
    return false;
  };
  if (needs_substitution(doc, needs_substitution)) {
    std::random_device rd;
    nonce = fmt::format("\x01qbraw{:08x}{:08x}:", rd(), rd());
    copy = doc;
    Substitute(copy, nonce, raw);
    out = &copy;
  }
  std::string text;
  nlohmann::detail::serializer<base::Json> serializer(std::make_shared<EscapingWriter>(text), ' ',
                                                      base::Json::error_handler_t::replace);
  serializer.dump(*out, true, false, 2);
  if (raw.empty()) return text;
  std::string result;
  result.reserve(text.size());
  const std::string dumped_nonce = "\"\\u0001" + nonce.substr(1);
  size_t from = 0;
  for (size_t at; (at = text.find(dumped_nonce, from)) != std::string::npos;) {
    result.append(text, from, at - from);
    size_t j = at + dumped_nonce.size();
    size_t k = text.find('"', j);
    // The digits between nonce and closing quote are the index: with 1.50 as the first kept
    // number, the quoted nonce followed by 0 is replaced by a bare 1.50. Copying resumes after the
    // closing quote.
    result += raw[std::stoul(text.substr(j, k - j))];
    from = k + 1;
  }
  result.append(text, from, std::string::npos);
  return result;
}

Sink StringSink(std::string& out) {
  // Captures `out` by reference, so the string has to outlive the sink.
  return [&out](std::string_view piece) {
    out.append(piece);
    return base::Ok();
  };
}

namespace {

// Printable ASCII that JSON strings hold as it is (with <, > and & escaped).
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  // DEL (0x7f) counts as plain because the serializer leaves it unescaped too. Bytes from 0x80 up
  // stay false, which sends their strings to the UTF-8 check in AppendQuoted.
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

bool IsPlain(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
}

// `n` more bytes at the end of `out` for the caller to fill: one growth
// instead of one per piece, in the writer of the largest documents.
char* Grow(std::string& out, size_t n) {
  size_t old = out.size(), size = old + n;
  // The size asked for, not the length handed over: g++ 12 hands over the
  // new capacity when the string grows.
  out.resize_and_overwrite(size, [size](char*, size_t) { return size; });
  // The caller must write all `n` bytes, and may use the pointer only until `out` grows again.
  return out.data() + old;
}

}  // namespace

void PrettyWriter::Newline(size_t depth) {
  // With a base of 4 and depth 1 this gives a line break and six spaces.
  size_t n = base_ + 2 * depth;
  char* p = Grow(out_, n + 1);
  *p = '\n';
  std::memset(p + 1, ' ', n);
}

void PrettyWriter::BeforeValue() {
  if (stack_.empty() || !stack_.back().array) return;  // after a key, or the top value
  Level& l = stack_.back();
  if (l.count++ > 0) out_ += ',';
  Newline(stack_.size());
}

void PrettyWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({false, 0});
}

void PrettyWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({true, 0});
}

// Needs an open container. The level is popped first so that the bracket lines up with the line
// that opened it; an empty container gets no line break and stays {} or [].
void PrettyWriter::Close(char bracket) {
  size_t n = stack_.back().count;
  stack_.pop_back();
  if (n > 0) Newline(stack_.size());
  out_ += bracket;
}

void PrettyWriter::EndObject() { Close('}'); }
void PrettyWriter::EndArray() { Close(']'); }

void PrettyWriter::Key(std::string_view key) {
  Level& l = stack_.back();
  // Members are counted here, since BeforeValue returns at once for a value inside an object.
  const bool comma = l.count++ > 0;
  if (!IsPlain(key)) {
    if (comma) out_ += ',';
    Newline(stack_.size());
    Quoted(key);
    out_ += ": ";
    return;
  }
  // ,\n<indent>"key": in one piece.
  size_t indent = base_ + 2 * stack_.size();
  // The 5 covers the line break, two quotes, colon and space. A second key "id" at depth 1 with
  // base 0 takes 1 + 2 + 2 + 5 = 10 bytes.
  char* p = Grow(out_, comma + indent + key.size() + 5);
  if (comma) *p++ = ',';
  *p++ = '\n';
  std::memset(p, ' ', indent);
  p += indent;
  *p++ = '"';
  std::memcpy(p, key.data(), key.size());
  std::memcpy(p + key.size(), "\": ", 3);
}

void PrettyWriter::String(std::string_view s) {
  BeforeValue();
  Quoted(s);
}

void PrettyWriter::Integer(int64_t v) {
  BeforeValue();
  fmt::format_int text(v);
  out_.append(text.data(), text.size());
}

void PrettyWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void PrettyWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// The serializer's escapes, then <, > and & as WriteDocument writes them.
void AppendQuoted(std::string& out, std::string_view s) {
  // Most texts (all keys) are printable ASCII without a character to escape.
  if (IsPlain(s)) {
    // An empty string counts as plain and comes out as two quotes.
    char* p = Grow(out, s.size() + 2);
    *p = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  if (!base::IsValidUtf8(s)) {
    // The serializer's own replacement of broken sequences.
    std::string dumped =
        base::Json(std::string(s)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
    // The dump already has its quotes and backslash escapes, so only <, > and & are left to
    // replace.
    EscapingWriter(out).write_characters(dumped.data(), dumped.size());
    return;
  }
  base::AppendJsonString(out, s, {.escape_html = true});
}

void PrettyWriter::Quoted(std::string_view s) { AppendQuoted(out_, s); }

void PrettyWriter::Value(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(*it);
      }
      EndObject();
      return;
    case base::Json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
      return;
    case base::Json::value_t::string:
      if (IsRawNumber(v)) {
        BeforeValue();
        // Skips the mark byte and writes the source text without quotes.
        out_ += std::string_view(v.get_ref<const std::string&>()).substr(1);
      } else {
        String(v.get_ref<const std::string&>());
      }
      return;
    default:
      BeforeValue();
      out_ += v.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  }
}

base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("field \"{}\": want {}", key, want);
}

// An exact key holding null hides a differently cased one: for {"id": null, "ID": "x"} the lookup
// of id gives null, and "ID" is not tried.
const base::Json* ObjectReader::Find(std::string_view key) const {
  const base::Json* hit = Lookup(key);
  if (hit && hit->is_null()) return nullptr;
  return hit;
}

const base::Json* ObjectReader::Lookup(std::string_view key) const {
  // A reader over null finds no keys, so a null list element decodes like an empty object.
  if (!obj_.is_object()) return nullptr;
  const base::Json* hit = nullptr;
  auto it = obj_.find(std::string(key));
  if (it != obj_.end()) {
    hit = &*it;
  } else if (fold_case_) {
    for (auto jt = obj_.begin(); jt != obj_.end(); ++jt)
      if (EqualFold(jt.key(), key)) {
        hit = &*jt;
        break;
      }
  }
  return hit;
}

base::Result<std::string> ObjectReader::Text(std::string_view key) const {
  const base::Json* v = Find(key);
  if (!v) return std::string();
  // A kept number is a string in the tree, so without the second test 1.5 would pass as text, mark
  // byte included.
  if (!v->is_string() || IsRawNumber(*v)) return base::Fail(TypeError(key, "a string"));
  return v->get<std::string>();
}

base::Result<int64_t> ObjectReader::Integer(std::string_view key) const {
  const base::Json* v = Find(key);
  if (!v) return int64_t{0};
  if (v->is_number_integer()) {
    // 9223372036854775808 parses as unsigned and would turn negative in int64_t. A number such as
    // 1.0 is kept as text and fails below as no integer.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
      return base::Fail(TypeError(key, "an integer in range"));
    return v->get<int64_t>();
  }
  return base::Fail(TypeError(key, "an integer"));
}

base::Result<bool> ObjectReader::Flag(std::string_view key) const {
  const base::Json* v = Find(key);
  if (!v) return false;
  if (!v->is_boolean()) return base::Fail(TypeError(key, "a boolean"));
  return v->get<bool>();
}

base::Result<std::optional<std::vector<std::string>>> ObjectReader::TextList(
    std::string_view key) const {
  const base::Json* v = Find(key);
  if (!v) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return base::Fail(TypeError(key, "a list of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // A null element becomes an empty string, so ["a", null] keeps its length of two.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string() || IsRawNumber(e)) return base::Fail(TypeError(key, "a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace qb::converters
