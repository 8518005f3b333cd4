// Parsing and running arbitrary template text: an error or a text, never a
// crash, a hang or unbounded output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "texttemplate/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using texttemplate::Value;
  static const Value kData = Value::Object({
      {"inputs", Value::StringMap({{"a", "x"}, {"n", "3"}})},
      {"list", Value(texttemplate::List{Value(1), Value("b"), Value(texttemplate::Value::Nil{})})},
      {"m", Value::Object({{"k", Value(2.5)}})},
      {"t", Value(true)},
  });
  texttemplate::Options o;
  o.missing_key = texttemplate::MissingKey::kZero;
  o.max_output_bytes = 1 << 20;
  o.max_memory_bytes = 64 << 20;
  auto t = texttemplate::Template::Parse(
      "fuzz", std::string_view(reinterpret_cast<const char*>(data), size), o);
  if (t) (void)t->Execute(kData);
  return 0;
}
