// libFuzzer target: any text must parse or fail cleanly, without crashing
// or running away; what parses becomes its AST value (rego.parse_module's
// answer) and is compiled and queried under a deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rego/ast_json.h"
#include "rego/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rego::ParseOptions po;
  po.max_depth = 200;
  auto m = rego::ParseModule("fuzz.rego", text, po);
  if (!m) return 0;
  (void)rego::ModuleValue(*m);
  auto p = rego::Policy::Compile({*m});
  if (!p) return 0;
  rego::EvalOptions o;
  o.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto r = (*p)->Query(m->PackagePath(), o);
  (void)r;
  return 0;
}
