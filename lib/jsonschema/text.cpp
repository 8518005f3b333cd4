#include "jsonschema/text.h"

#include <vector>

namespace jsonschema {

namespace {

void Quote(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Write(Instance v, std::string& out) {
  std::string scratch;
  switch (v.GetKind()) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kBoolean:
      out += v.Boolean() ? "true" : "false";
      break;
    case Kind::kNumber:
      out += v.NumberText(scratch);
      break;
    case Kind::kString:
      Quote(v.String(), out);
      break;
    case Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.Size(); ++i) {
        if (i) out += ',';
        Write(v.Item(i), out);
      }
      out += ']';
      break;
    case Kind::kObject:
      out += '{';
      for (size_t i = 0; i < v.Size(); ++i) {
        if (i) out += ',';
        Quote(v.Key(i), out);
        out += ':';
        Write(v.Member(i), out);
      }
      out += '}';
      break;
    case Kind::kInvalid:
      out += "null";
      break;
  }
}

}  // namespace

std::string ToJsonText(Instance v) {
  std::string out;
  if (v.Valid()) Write(v, out);
  return out;
}

}  // namespace jsonschema
