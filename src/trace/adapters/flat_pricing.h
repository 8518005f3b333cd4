// Price tables of one flat rate per token kind (input, cached input, output,
// cache write), in US dollars per million tokens, as the Codex and Copilot
// tables are written:
//
//   {"default_model": "gpt-5", "models": {"gpt-5": {"input": 1.25, "output": 10}}}
//
//   auto p = DecodeFlatPricing(text, "codex");   // errors name "codex trace: ..."
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::adapters {

struct FlatModelPricing {
  double input = 0, cached = 0, output = 0, cache_write = 0;
};
struct FlatPricing {
  std::string default_model;
  std::map<std::string, FlatModelPricing> models;
};

// "<adapter> trace: invalid embedded pricing: %v", "<adapter> trace:
// missing default model price". A rate left out or null is 0.
base::Result<FlatPricing> DecodeFlatPricing(std::string_view text, std::string_view adapter);

// Decodes an embedded table once; a table that does not decode is a fault of
// the build, reported on standard error before the program aborts.
FlatPricing DecodeEmbeddedFlatPricing(std::string_view text, std::string_view adapter);

}  // namespace qb::trace::adapters
