/*
 * Converts between JSON text and protobuf messages through reflection, so one reader and one
 * writer serve different message types. Reading goes down from ParseJsonStrict through a recursive
 * Reader that moves a single cursor over the text and stores values as it meets them. Writing goes
 * the other way, with a Writer that appends to one output string. Both hand messages of the
 * google.protobuf package to the protobuf runtime, since those have JSON forms of their own.
 * Errors travel up through TRY, so the first one ends the whole conversion.
 */
#include "sigstore/json_proto.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"
#include "sigstore/encoding.h"

namespace sigstore::internal {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Bounds the recursion of ParseMessage and SkipValue, and so the stack that nested input can use.
// The outermost message is depth 0, so depth 64 still passes and 65 is refused.
constexpr int kMaxDepth = 64;

// Accepts the standard and the URL alphabet, even mixed in one text. The result is signed so that
// -1 can mark a character outside both.
int8_t B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return int8_t(c - 'A');
  if (c >= 'a' && c <= 'z') return int8_t(c - 'a' + 26);
  if (c >= '0' && c <= '9') return int8_t(c - '0' + 52);
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Either alphabet, padding optional, as the protobuf JSON mapping reads.
bool DecodeLenientBase64(std::string_view in, std::string& out) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One leftover character carries only 6 bits, too few for a byte, so no valid encoding has this
  // length.
  if (in.size() % 4 == 1) return false;
  // Sized exactly up front because the loop writes through a raw pointer. Seven characters give 7
  // / 4 * 3 = 3 bytes, plus 3 - 1 = 2 for the tail, 5 in all.
  out.resize(in.size() / 4 * 3 + (in.size() % 4 ? in.size() % 4 - 1 : 0));
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t i = 0;
  for (; i + 4 <= in.size(); i += 4) {
    int a = B64Value(in[i]), b = B64Value(in[i + 1]), c = B64Value(in[i + 2]),
        d = B64Value(in[i + 3]);
    // A -1 has its sign bit set and the OR keeps it, so one test covers all four characters.
    if ((a | b | c | d) < 0) return false;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    *o++ = uint8_t(v >> 16);
    *o++ = uint8_t(v >> 8);
    *o++ = uint8_t(v);
  }
  size_t rest = in.size() - i;
  // The tail is 0, 2 or 3 characters here, as 1 was refused above. Two give one byte: "QQ" is 16
  // and 16, so v is 0x410000 and its top byte is 0x41, the letter A.
  if (rest >= 2) {
    int a = B64Value(in[i]), b = B64Value(in[i + 1]);
    int c = rest == 3 ? B64Value(in[i + 2]) : 0;
    if (a < 0 || b < 0 || c < 0) return false;
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    *o++ = uint8_t(v >> 16);
    if (rest == 3) *o++ = uint8_t(v >> 8);
  }
  return true;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF), as protobuf requires of string fields.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. 0x80 to 0xc1 yield 0 and are refused: they are
    // continuation bytes, or leads that could only start an overlong two-byte form. The length
    // check must come before the loop, which reads up to s[i + n - 1].
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for two, three or four bytes.
    // For c3 a9 that leaves 3, and 3 << 6 | 0x29 is U+00E9.
    uint32_t cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    // These need the decoded value. e0 80 80 decodes to 0, which is below 0x800 and so overlong,
    // and ed a0 80 decodes to the surrogate 0xd800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp < 0xe000)) {
      return false;
    }
    i += n;
  }
  return true;
}

// A recursive descent parser over text it does not own, which must outlive it. Methods start at
// the cursor and leave it just behind what they read. After an error the cursor stays where
// reading stopped, so a Reader is not used further.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Trailing white space is fine, but a second value or stray text after the object is an error.
  base::Status ParseTop(Message& m) {
    TRY(ParseMessage(m, 0));
    SkipSpace();
    if (pos_ != s_.size()) return Error("unexpected data after the JSON value");
    return base::Ok();
  }

 private:
  // The offset is the cursor at the time of the call, so for a value refused after it was read,
  // such as bad base64, it points behind that value.
  std::unexpected<base::Error> Error(std::string_view what) const {
    return base::Failf("invalid JSON at offset {}: {}", pos_, what);
  }

  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // White space is skipped even when the character does not match. That does no harm, since the
  // other token readers skip it as well.
  bool Consume(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool PeekIs(char c) {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  // Compares only the length of the word. For "nullx" it succeeds and leaves the x, which then
  // fails the caller's check for a comma or closing bracket.
  bool ConsumeWord(std::string_view w) {
    SkipSpace();
    if (s_.substr(pos_, w.size()) == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }

  // A JSON string. Without escapes the result points into the input.
  base::Result<std::string_view> String(std::string& storage) {
    // The caller owns the storage and must keep it alive as long as the view, which points there
    // once an escape was decoded. Storage is cleared first, so one string can serve several calls.
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '"') return Error("expected a string");
    ++pos_;
    storage.clear();
    bool escaped = false;
    size_t start = pos_;
    // Fast scan to the closing quote or the first escape.
    while (pos_ < s_.size()) {
      const void* q = std::memchr(s_.data() + pos_, '"', s_.size() - pos_);
      size_t end = q ? size_t(static_cast<const char*>(q) - s_.data()) : s_.size();
      // The backslash is searched only up to the quote found. In a\"b" the first quote is the
      // escaped one, but the backslash before it is seen first, the escape is consumed as a unit,
      // and the next round finds the real end.
      const void* bs = std::memchr(s_.data() + pos_, '\\', end - pos_);
      if (!q) return Error("unterminated string");
      if (!bs) {
        for (size_t i = pos_; i < end; ++i) {
          // JSON requires control characters to be escaped. The check runs on the raw input, so an
          // escaped newline passes while a literal one does not.
          if (static_cast<unsigned char>(s_[i]) < 0x20) return Error("control character in string");
        }
        pos_ = end + 1;
        if (!escaped) return s_.substr(start, end - start);
        storage.append(s_.substr(start, end - start));
        return std::string_view(storage);
      }
      size_t at = size_t(static_cast<const char*>(bs) - s_.data());
      for (size_t i = pos_; i < at; ++i) {
        if (static_cast<unsigned char>(s_[i]) < 0x20) return Error("control character in string");
      }
      storage.append(s_.substr(start, at - start));
      // Appends the decoded character to storage and reports how many input characters the escape
      // took. Zero means that it could not be read.
      const base::JsonEscape e = base::AppendJsonEscape(storage, s_.substr(at));
      if (e.length == 0) {
        return Error(at + 1 >= s_.size() ? "unterminated string" : "bad escape");
      }
      if (e.lone_surrogate) return Error("lone surrogate");
      pos_ = at + e.length;
      start = pos_;
      escaped = true;
    }
    // Reached when the input ends right after the opening quote or right after an escape.
    return Error("unterminated string");
  }

  // The text of a JSON number.
  base::Result<std::string_view> NumberText() {
    SkipSpace();
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return Error("expected a number");
    // A lone 0 and 0.5 pass, while 01 and -01 are refused, as the JSON grammar demands. The sign
    // was skipped before digits was set, so it does not count.
    if (s_[digits] == '0' && pos_ - digits > 1) return Error("leading zero");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      size_t f = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == f) return Error("bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t e = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == e) return Error("bad number");
    }
    // Only the extent is checked here. The callers convert the text, since the target type decides
    // about range and precision.
    return s_.substr(start, pos_ - start);
  }

  // Skips any JSON value, for the raw text handed to the runtime parser.
  base::Status SkipValue(int depth) {
    // Tested before anything is read, so deep nesting is stopped here and not by the runtime
    // parser, which sees the text only after this scan succeeds.
    if (depth > kMaxDepth) return Error("nesting too deep");
    SkipSpace();
    if (pos_ >= s_.size()) return Error("unexpected end");
    char c = s_[pos_];
    std::string scratch;
    if (c == '"') {
      TRY(String(scratch));
      return base::Ok();
    }
    if (c == '{') {
      ++pos_;
      if (Consume('}')) return base::Ok();
      do {
        scratch.clear();
        TRY(String(scratch));
        if (!Consume(':')) return Error("expected ':'");
        TRY(SkipValue(depth + 1));
      } while (Consume(','));
      if (!Consume('}')) return Error("expected '}'");
      return base::Ok();
    }
    if (c == '[') {
      ++pos_;
      if (Consume(']')) return base::Ok();
      do {
        TRY(SkipValue(depth + 1));
      } while (Consume(','));
      if (!Consume(']')) return Error("expected ']'");
      return base::Ok();
    }
    if (ConsumeWord("true") || ConsumeWord("false") || ConsumeWord("null")) return base::Ok();
    TRY(NumberText());
    return base::Ok();
  }

  template <class T>
  base::Result<T> Integer() {
    SkipSpace();
    std::string storage;
    std::string_view text;
    // Quoted numbers are taken for all integer widths. The protobuf JSON mapping writes 64-bit
    // integers as strings, and so does Writer::Single.
    if (PeekIs('"')) {
      text = TRY(String(storage));
    } else {
      text = TRY(NumberText());
    }
    T v{};
    // The whole text must be used up. 12 returns here, while for 5.0 the conversion stops at the
    // point and the floating-point route below takes over.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) return v;
    // 1e3 or 5.0 are integers too when exact.
    std::string owned(text);
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so a stale value would
    // make a good number look bad.
    errno = 0;
    double d = std::strtod(owned.c_str(), &end);
    if (end == owned.c_str() + owned.size() && errno == 0 && std::floor(d) == d &&
        d >= double(std::numeric_limits<T>::min()) && d <= double(std::numeric_limits<T>::max())) {
      return T(d);
    }
    return Error("integer out of range or malformed");
  }

  base::Result<double> Double() {
    SkipSpace();
    std::string storage;
    std::string_view text;
    if (PeekIs('"')) {
      text = TRY(String(storage));
      if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (text == "Infinity") return std::numeric_limits<double>::infinity();
      if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    } else {
      text = TRY(NumberText());
    }
    // The view may point into the middle of the input, and strtod needs a terminated string, hence
    // the copy.
    std::string owned(text);
    char* end = nullptr;
    double d = std::strtod(owned.c_str(), &end);
    // For an empty string strtod stops at the start, which is also the end, so emptiness needs its
    // own test. Comparing with the size also catches an embedded null character.
    if (owned.empty() || end != owned.c_str() + owned.size()) return Error("malformed number");
    return d;
  }

  base::Result<bool> Bool() {
    if (ConsumeWord("true")) return true;
    if (ConsumeWord("false")) return false;
    return Error("expected true or false");
  }

  base::Result<int> Enum(const FieldDescriptor* f) {
    SkipSpace();
    if (PeekIs('"')) {
      std::string storage;
      std::string_view name = TRY(String(storage));
      auto* v = f->enum_type()->FindValueByName(std::string(name));
      if (!v) return Error(fmt::format("unknown enum value {:?} for {}", name, f->name()));
      return v->number();
    }
    // A number is stored without a lookup in the enum type, whereas an unknown name is an error.
    // Writer::Single prints a number without a name as a number, so such values can be read back.
    return Integer<int32_t>();
  }

  // Reads one value, either a singular field or one list element, and then sets or appends it.
  // Value handles null, lists and maps beforehand, so a null inside a list of plain values fails
  // here.
  base::Status Scalar(Message& m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m.GetReflection();
    bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        int32_t v = TRY(Integer<int32_t>());
        rep ? r->AddInt32(&m, f, v) : r->SetInt32(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t v = TRY(Integer<int64_t>());
        rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        uint32_t v = TRY(Integer<uint32_t>());
        rep ? r->AddUInt32(&m, f, v) : r->SetUInt32(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t v = TRY(Integer<uint64_t>());
        rep ? r->AddUInt64(&m, f, v) : r->SetUInt64(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        double v = TRY(Double());
        rep ? r->AddDouble(&m, f, v) : r->SetDouble(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        float v = float(TRY(Double()));
        rep ? r->AddFloat(&m, f, v) : r->SetFloat(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        bool v = TRY(Bool());
        rep ? r->AddBool(&m, f, v) : r->SetBool(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        int v = TRY(Enum(f));
        rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string storage;
        std::string_view text = TRY(String(storage));
        std::string value;
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          if (!DecodeLenientBase64(text, value)) {
            return Error(fmt::format("field {}: illegal base64 data", f->name()));
          }
        } else {
          // Checked after escapes are decoded, on the text that will be stored. Bytes fields need
          // no such check, because the base64 decoder accepts only its own alphabet.
          if (!ValidUtf8(text)) return Error(fmt::format("field {}: invalid UTF-8", f->name()));
          value.assign(text);
        }
        rep ? r->AddString(&m, f, std::move(value)) : r->SetString(&m, f, std::move(value));
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // The submessage is attached to its parent before it is parsed, so a failure inside leaves
        // it there partly filled.
        Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
        TRY(ParseMessage(*sub, depth + 1));
        break;
      }
    }
    return base::Ok();
  }

  // Reflection shows a map as a repeated field of entry messages, with the key as field 1 and the
  // value as field 2. One entry is appended, its key converted from the JSON string, and its value
  // read like that of an ordinary member.
  base::Status MapEntry(Message& m, const FieldDescriptor* f, std::string_view key, int depth) {
    Message* entry = m.GetReflection()->AddMessage(&m, f);
    const Descriptor* d = entry->GetDescriptor();
    const FieldDescriptor* kf = d->FindFieldByNumber(1);
    const FieldDescriptor* vf = d->FindFieldByNumber(2);
    const Reflection* er = entry->GetReflection();
    std::string k(key);
    switch (kf->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        er->SetString(entry, kf, k);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (k != "true" && k != "false") return Error("bad map key");
        er->SetBool(entry, kf, k == "true");
        break;
      default: {
        // Integer keys: reuse the number reader on the key text.
        Reader kr(k);
        switch (kf->cpp_type()) {
          case FieldDescriptor::CPPTYPE_INT32:
            er->SetInt32(entry, kf, TRY(kr.Integer<int32_t>()));
            break;
          case FieldDescriptor::CPPTYPE_INT64:
            er->SetInt64(entry, kf, TRY(kr.Integer<int64_t>()));
            break;
          case FieldDescriptor::CPPTYPE_UINT32:
            er->SetUInt32(entry, kf, TRY(kr.Integer<uint32_t>()));
            break;
          case FieldDescriptor::CPPTYPE_UINT64:
            er->SetUInt64(entry, kf, TRY(kr.Integer<uint64_t>()));
            break;
          default:
            return Error("bad map key type");
        }
      }
    }
    return Value(*entry, vf, depth);
  }

  // One member's value; null leaves the field at its default.
  base::Status Value(Message& m, const FieldDescriptor* f, int depth) {
    // For this type null is a value in its own right. The test must come before the null shortcut,
    // which would leave the field unset.
    if (f->message_type() && f->message_type()->full_name() == "google.protobuf.Value") {
      return WellKnown(m, f, depth);
    }
    if (ConsumeWord("null")) return base::Ok();
    // Map fields also report themselves as repeated, so this branch must come first, or a JSON
    // object would be refused for not being a list.
    if (f->is_map()) {
      if (!Consume('{')) return Error("expected an object for a map");
      if (Consume('}')) return base::Ok();
      do {
        std::string storage;
        std::string key(TRY(String(storage)));
        if (!Consume(':')) return Error("expected ':'");
        TRY(MapEntry(m, f, key, depth + 1));
      } while (Consume(','));
      if (!Consume('}')) return Error("expected '}'");
      return base::Ok();
    }
    if (f->is_repeated()) {
      if (!Consume('[')) return Error("expected a list");
      if (Consume(']')) return base::Ok();
      do {
        if (f->message_type() && f->message_type()->file()->package() == "google.protobuf") {
          TRY(WellKnown(m, f, depth));
        } else {
          TRY(Scalar(m, f, depth));
        }
      } while (Consume(','));
      if (!Consume(']')) return Error("expected ']'");
      return base::Ok();
    }
    if (f->message_type() && f->message_type()->file()->package() == "google.protobuf") {
      return WellKnown(m, f, depth);
    }
    return Scalar(m, f, depth);
  }

  // Well-known types have JSON forms of their own; the runtime reads them.
  base::Status WellKnown(Message& m, const FieldDescriptor* f, int depth) {
    // White space is skipped before start is taken, so the raw text begins at the value itself.
    // SkipValue only finds where it ends; the runtime then parses the same text and decides what
    // it means.
    SkipSpace();
    size_t start = pos_;
    TRY(SkipValue(depth));
    std::string_view raw = s_.substr(start, pos_ - start);
    const Reflection* r = m.GetReflection();
    Message* sub = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
    google::protobuf::util::JsonParseOptions opts;
    auto st = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(raw.data(), raw.size()), sub, opts);
    if (!st.ok()) return base::Failf("field {}: {}", f->name(), std::string(st.message()));
    return base::Ok();
  }

  // Members may come in any order. Each key is resolved to a field, checked against its oneof and
  // then handed to Value with the cursor behind the colon. An empty object leaves the message as
  // it is.
  base::Status ParseMessage(Message& m, int depth) {
    if (depth > kMaxDepth) return Error("nesting too deep");
    if (!Consume('{')) return Error("expected an object");
    if (Consume('}')) return base::Ok();
    const Descriptor* d = m.GetDescriptor();
    do {
      std::string storage;
      std::string_view key = TRY(String(storage));
      std::string name(key);
      const FieldDescriptor* f = nullptr;
      // The JSON name is tried first and the name from the .proto file second, so both mediaType
      // and media_type find the field media_type.
      for (int i = 0; i < d->field_count() && !f; ++i) {
        if (d->field(i)->json_name() == name) f = d->field(i);
      }
      if (!f) f = d->FindFieldByName(name);
      // An unknown name is an error and its value is not skipped, so a misspelled member cannot go
      // unnoticed.
      if (!f) return base::Failf("invalid JSON: unknown field {:?} in {}", name, d->full_name());
      if (!Consume(':')) return Error("expected ':'");
      // Setting a second member of a oneof would silently clear the first, so it is refused before
      // the value is read. An optional proto3 field sits alone in a oneof of its own and cannot
      // trip this.
      if (const auto* oneof = f->containing_oneof()) {
        const FieldDescriptor* set = m.GetReflection()->GetOneofFieldDescriptor(m, oneof);
        if (set && set != f) {
          return base::Failf("invalid JSON: more than one member of oneof {} is set",
                             oneof->name());
        }
      }
      TRY(Value(m, f, depth));
    } while (Consume(','));
    if (!Consume('}')) return Error("expected '}' or ','");
    return base::Ok();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Old content is cleared first. On failure the message keeps whatever was read up to the error, so
// callers should use it only when the status is ok. Values are copied into it, so the text need
// not outlive the call.
base::Status ParseJsonStrict(std::string_view json, Message& message) {
  message.Clear();
  return Reader(json).ParseTop(message);
}

namespace {

// Writes the surrounding quotes too, so callers add none.
void EscapeString(std::string_view s, std::string& out) { base::AppendJsonString(out, s); }

// JSON has no literals for these three values, so they become the quoted words that Reader::Double
// recognizes. Other values get the shortest digits that read back to the same double.
void WriteDouble(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    out += fmt::format("{}", d);
  }
}

// Keeps no state of its own; the methods append to the string they are given. After an error that
// string ends in the middle of the JSON, and WriteJson drops it.
class Writer {
 public:
  base::Status Message(const google::protobuf::Message& m, std::string& out) {
    const Descriptor* d = m.GetDescriptor();
    if (d->file()->package() == "google.protobuf") return WellKnown(m, out);
    const Reflection* r = m.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    // Fields that are not set do not appear, nor do proto3 fields without presence that hold their
    // default. A message with nothing set becomes {}.
    r->ListFields(m, &fields);  // set fields, ordered by number
    out += '{';
    bool first = true;
    for (const FieldDescriptor* f : fields) {
      if (!first) out += ',';
      first = false;
      EscapeString(f->json_name(), out);
      out += ':';
      if (f->is_map()) {
        TRY(Map(m, f, out));
      } else if (f->is_repeated()) {
        out += '[';
        int n = r->FieldSize(m, f);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          TRY(Single(m, f, i, out));
        }
        out += ']';
      } else {
        TRY(Single(m, f, -1, out));
      }
    }
    out += '}';
    return base::Ok();
  }

 private:
  base::Status WellKnown(const google::protobuf::Message& m, std::string& out) {
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    auto st = google::protobuf::util::MessageToJsonString(m, &text, opts);
    if (!st.ok()) return base::Failf("encoding JSON: {}", std::string(st.message()));
    out += text;
    return base::Ok();
  }

  // index -1: a singular field.
  base::Status Single(const google::protobuf::Message& m, const FieldDescriptor* f, int i,
                      std::string& out) {
    const Reflection* r = m.GetReflection();
    // The index doubles as the switch between the repeated and the singular getters, so a list
    // element must never be passed with -1.
    bool rep = i >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out += fmt::format("{}", rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out += fmt::format("{}", rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        // 64-bit integers are quoted because many JSON readers hold numbers as doubles, which are
        // exact only up to 2^53. The 32-bit cases above fit and stay bare.
        out += fmt::format("\"{}\"", rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out += fmt::format("\"{}\"", rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        WriteDouble(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f), out);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        // The float is widened first, so 0.1f prints as 0.10000000149011612. Reading narrows it
        // back to the same float.
        WriteDouble(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f), out);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        int v = rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
        if (auto* ev = f->enum_type()->FindValueByNumber(v)) {
          EscapeString(ev->name(), out);
        } else {
          out += fmt::format("{}", v);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // The reference getters may return the stored string or fill scratch, so scratch must live
        // as long as v. This avoids copying large bytes fields.
        std::string scratch;
        const std::string& v = rep ? r->GetRepeatedStringReference(m, f, i, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        if (f->type() == FieldDescriptor::TYPE_BYTES) {
          out += '"';
          Base64EncodeTo(v, out);
          out += '"';
        } else {
          EscapeString(v, out);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return Message(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), out);
    }
    return base::Ok();
  }

  // Keys are written as JSON strings whatever their type, since object names must be strings;
  // MapEntry turns them back. Entries keep the order reflection gives and are not sorted.
  base::Status Map(const google::protobuf::Message& m, const FieldDescriptor* f, std::string& out) {
    const Reflection* r = m.GetReflection();
    out += '{';
    int n = r->FieldSize(m, f);
    for (int i = 0; i < n; ++i) {
      const google::protobuf::Message& entry = r->GetRepeatedMessage(m, f, i);
      const Descriptor* d = entry.GetDescriptor();
      const FieldDescriptor* kf = d->FindFieldByNumber(1);
      const FieldDescriptor* vf = d->FindFieldByNumber(2);
      const Reflection* er = entry.GetReflection();
      if (i) out += ',';
      std::string key;
      switch (kf->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          key = er->GetString(entry, kf);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          key = er->GetBool(entry, kf) ? "true" : "false";
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          key = std::to_string(er->GetInt32(entry, kf));
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          key = std::to_string(er->GetInt64(entry, kf));
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          key = std::to_string(er->GetUInt32(entry, kf));
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          key = std::to_string(er->GetUInt64(entry, kf));
          break;
        default:
          return base::Fail("encoding JSON: bad map key type");
      }
      EscapeString(key, out);
      out += ':';
      // Called even when the value is a default, so an entry whose number is 0 is still written
      // with its key.
      TRY(Single(entry, vf, -1, out));
    }
    out += '}';
    return base::Ok();
  }
};

}  // namespace

// The size is only a first guess that saves reallocations: 300 encoded bytes reserve 300 / 3 * 4 +
// 1024 = 1424 characters, and the string grows past that if needed.
base::Result<std::string> WriteJson(const google::protobuf::Message& message) {
  std::string out;
  // Bytes grow by a third in base64; the rest is names and punctuation.
  out.reserve(message.ByteSizeLong() / 3 * 4 + 1024);
  TRY(Writer().Message(message, out));
  return out;
}

}  // namespace sigstore::internal
