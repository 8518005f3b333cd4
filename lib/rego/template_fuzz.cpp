// strings.render_template on arbitrary template text: an error or a text,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rego/json.h"
#include "rego/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto policy = [] {
    auto m = rego::ParseModule("t.rego", "package t\n");
    return std::move(*rego::Policy::Compile({*m}));
  }();
  static const rego::Value vars =
      *rego::ParseJson(R"({"a": [1, {"x": null}], "b": {"c": "d"}, "d": {}, "e": false})");
  rego::EvalOptions o;
  o.input = rego::Value::Object(
      {{rego::Value::Str("t"),
        rego::Value::Str(std::string(reinterpret_cast<const char*>(data), size))},
       {rego::Value::Str("v"), vars}});
  (void)policy->Query("x := strings.render_template(input.t, input.v)", o);
  return 0;
}
