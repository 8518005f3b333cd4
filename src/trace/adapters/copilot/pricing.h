// Model prices for Copilot sessions, a data file compiled into the program
// (pricing.json) and decoded on first use. Copilot bills by subscription, so
// these API list prices give an estimate, never the bill.
//
//   double usd = copilot::EstimateCost("Claude-Sonnet-4.6", 1000000, 2000000, 0, 100000, w);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trace/adapters/flat_pricing.h"

namespace qb::trace::adapters::copilot {

std::string_view EmbeddedPricing();

using ModelPricing = FlatModelPricing;
using Pricing = FlatPricing;

// "copilot trace: invalid embedded pricing: %v", "copilot trace: missing
// default model price".
base::Result<Pricing> DecodePricing(std::string_view text);
const Pricing& Prices();

// Lower case, the part after the last "/", every "." made "-"
// ("OpenAI/GPT-5.1" → "gpt-5-1").
std::string NormalizeModel(std::string_view model);

// An unknown model is priced as the default and warned about.
double EstimateCost(const std::string& model, int64_t non_cached_input, int64_t cache_read,
                    int64_t cache_write, int64_t output, std::vector<std::string>& warnings);

}  // namespace qb::trace::adapters::copilot
