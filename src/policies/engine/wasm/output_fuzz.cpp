// Plug-in output decoding and the sorting of runtime error texts, on
// arbitrary bytes: never a crash, and every error text gets a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "policies/engine/wasm/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)qb::policies::engine::wasm::DecodeOutput("fuzz", text);
  auto e = qb::policies::engine::wasm::ClassifyError(text);
  if (e.category.empty() || e.user_message.empty()) std::abort();
  return 0;
}
