/*
 * Prices a session's tokens: the model name is normalized and looked up in a table that is decoded
 * once and then shared, and the token counts are multiplied by the rates of the entry found.
 */
#include "trace/adapters/copilot/pricing.h"

#include "base/gotext.h"
#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::copilot {

base::Result<Pricing> DecodePricing(std::string_view text) {
  return DecodeFlatPricing(text, "copilot");
}

const Pricing& Prices() {
  static const Pricing kPricing = DecodeEmbeddedFlatPricing(EmbeddedPricing(), "copilot");
  return kPricing;
}

std::string NormalizeModel(std::string_view model) {
  if (size_t slash = model.rfind('/'); slash != std::string_view::npos)
    model.remove_prefix(slash + 1);
  std::string out;
  out.reserve(model.size());
  for (char c : model) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c == '.' ? '-' : c);
  }
  return out;
}

double EstimateCost(const std::string& model, int64_t non_cached_input, int64_t cache_read,
                    int64_t cache_write, int64_t output, std::vector<std::string>& warnings) {
  const Pricing& p = Prices();
  auto it = p.models.find(NormalizeModel(model));
  if (it == p.models.end()) {
    warnings.push_back(fmt::format("unknown Copilot model {}; cost estimated using {} pricing",
                                   base::Quote(model), p.default_model));
    // The table must hold its own default model, since the entry found is used right below.
    it = p.models.find(p.default_model);
  }
  const ModelPricing& r = it->second;
  // A zero write rate means the model has none of its own: 1000 tokens written at an input rate of
  // 1.25 cost 0.00125.
  double write_rate = r.cache_write != 0 ? r.cache_write : r.input;
  double cost = static_cast<double>(cache_write) * write_rate;
  cost += static_cast<double>(non_cached_input) * r.input;
  cost += static_cast<double>(cache_read) * r.cached;
  cost += static_cast<double>(output) * r.output;
  // The rates are per million tokens.
  return cost / 1000000;
}

}  // namespace qb::trace::adapters::copilot
