#include "jsonschema/text.h"

#include <vector>

#include "base/utf8.h"

namespace jsonschema {

namespace {

// Writes `s` as a JSON string (control bytes other than \n, \r and \t as
// \u00xx).
void Quote(std::string_view s, std::string& out) {
  base::AppendJsonString(out, s, {.short_escapes = false});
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
