// Claude model prices, a data file compiled into the program (pricing.json)
// and decoded on first use, so a hook that never prices pays nothing. A
// table that fails its checks stops the program: it is part of the build.
//
//   const claudecode::Pricing& p = claudecode::Prices();
//   double cost = claudecode::ComputeCost(usage, warnings);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qb::trace::adapters::claudecode {

std::string_view EmbeddedPricing();

struct Rates {
  double input = 0, output = 0, cache_write = 0, cache_write_1h = 0, cache_read = 0;
};
struct ModelPricing {
  Rates rates;
  int64_t long_context_threshold = 0;  // 0: none
  std::optional<Rates> long_context;
};
struct Pricing {
  std::string default_model;
  std::map<std::string, ModelPricing> models;
};

// Decodes and checks a table ("claude trace: ..." on failure).
base::Result<Pricing> DecodePricing(std::string_view text);
// The embedded table; aborts with the check's text when it is broken.
const Pricing& Prices();

struct TokenUsage {
  int64_t input_tokens = 0, output_tokens = 0, cache_creation_input_tokens = 0,
          cache_creation_5m_tokens = 0, cache_creation_1h_tokens = 0, cache_read_input_tokens = 0;
  // The share of the counts from requests above the long-context threshold.
  std::shared_ptr<TokenUsage> long_context;
  void Merge(const TokenUsage& other);
};
using UsageByModel = std::map<std::string, TokenUsage>;

// One request's usage counters as read from a transcript.
struct RequestUsage {
  int64_t input_tokens = 0, output_tokens = 0, cache_creation_input_tokens = 0,
          cache_read_input_tokens = 0;
  bool has_cache_creation = false;
  int64_t ephemeral_5m = 0, ephemeral_1h = 0;
};
void AddUsage(UsageByModel& table, const std::string& model, const RequestUsage& u);
UsageByModel MergeUsage(const UsageByModel& main, const UsageByModel& sub);

// Appends to `warnings` through `warn` (which applies the warning limit).
template <class Warn>
double ComputeCost(const UsageByModel& usage, Warn&& warn);
double ComputeCostWith(const UsageByModel& usage, std::vector<std::string>& unknown_models);

template <class Warn>
double ComputeCost(const UsageByModel& usage, Warn&& warn) {
  std::vector<std::string> unknown;
  double cost = ComputeCostWith(usage, unknown);
  for (const auto& m : unknown) warn("Unknown model '" + m + "', using default (sonnet) pricing");
  return cost;
}

}  // namespace qb::trace::adapters::claudecode
