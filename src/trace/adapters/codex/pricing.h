// OpenAI model prices for Codex sessions, a data file compiled into the
// program (pricing.json) and decoded on first use.
//
//   double usd = codex::EstimateCost("gpt-5", 800000, 200000, 0, 100000, warnings);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trace/adapters/flat_pricing.h"

namespace qb::trace::adapters::codex {

std::string_view EmbeddedPricing();

using ModelPricing = FlatModelPricing;
using Pricing = FlatPricing;

// "codex trace: invalid embedded pricing: %v", "codex trace: missing
// default model price".
base::Result<Pricing> DecodePricing(std::string_view text);
const Pricing& Prices();

// Looks the model up without an "openai/" prefix and then without a
// "-YYYY-MM-DD" suffix of a real date; an unknown model is priced as the
// default and warned about.
double EstimateCost(const std::string& model, int64_t non_cached_input, int64_t cached,
                    int64_t cache_written, int64_t output, std::vector<std::string>& warnings);

}  // namespace qb::trace::adapters::codex
