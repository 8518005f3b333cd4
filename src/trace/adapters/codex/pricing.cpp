/*
 * Estimates what a session's tokens cost from a price table that is decoded once and then shared
 * by later calls. EstimateCost resolves the model in steps, from the plain name to the name
 * without its date to the default model, then adds up four kinds of tokens at their own rates. The
 * date check keeps an ending that merely looks like a date from being cut off.
 */
#include "trace/adapters/codex/pricing.h"

#include "base/gotext.h"
#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::codex {

namespace {

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// "-YYYY-MM-DD" naming a real calendar day.
bool IsDateSuffix(std::string_view s) {
  // The length test comes first, since the fixed positions below rely on 11 characters.
  if (s.size() != 11 || s[0] != '-' || s[5] != '-' || s[8] != '-') return false;
  std::string_view y = s.substr(1, 4), m = s.substr(6, 2), d = s.substr(9, 2);
  if (!IsDigits(y) || !IsDigits(m) || !IsDigits(d)) return false;
  int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)),
      day = std::stoi(std::string(d));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[month - 1];
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) max = 29;
  return day <= max;
}

}  // namespace

base::Result<Pricing> DecodePricing(std::string_view text) {
  return DecodeFlatPricing(text, "codex");
}

const Pricing& Prices() {
  static const Pricing kPricing = DecodeEmbeddedFlatPricing(EmbeddedPricing(), "codex");
  return kPricing;
}

double EstimateCost(const std::string& model, int64_t non_cached_input, int64_t cached,
                    int64_t cache_written, int64_t output, std::vector<std::string>& warnings) {
  const Pricing& p = Prices();
  std::string_view name = model;
  if (name.starts_with("openai/")) name.remove_prefix(7);
  auto it = p.models.find(std::string(name));
  // Asking for 12 characters leaves at least one for the name before the 11-character date.
  if (it == p.models.end() && name.size() >= 12 && IsDateSuffix(name.substr(name.size() - 11))) {
    it = p.models.find(std::string(name.substr(0, name.size() - 11)));
  }
  if (it == p.models.end()) {
    warnings.push_back(fmt::format("unknown Codex model {}; cost estimated using {} pricing",
                                   base::Quote(model), p.default_model));
    it = p.models.find(p.default_model);
  }
  const ModelPricing& r = it->second;
  // A cache write rate of zero counts as not set, and the input rate applies.
  double write_rate = r.cache_write != 0 ? r.cache_write : r.input;
  double cost = static_cast<double>(non_cached_input) * r.input;
  cost += static_cast<double>(cache_written) * write_rate;
  cost += static_cast<double>(cached) * r.cached;
  cost += static_cast<double>(output) * r.output;
  return cost / 1000000;
}

}  // namespace qb::trace::adapters::codex
