#include "trace/adapters/codex/pricing.h"

#include <cstdio>
#include <cstdlib>

#include "base/gotext.h"
#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::codex {

namespace {

base::Result<double> Rate(const base::Json& o, const char* key) {
  const base::Json* v = json::Member(o, key);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) return base::Failf("{}: want a number", key);
  return v->get<double>();
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// "-YYYY-MM-DD" naming a real calendar day.
bool IsDateSuffix(std::string_view s) {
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
  auto invalid = [](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "codex trace: invalid embedded pricing: {}"));
  };
  auto doc = json::Parse(text);
  if (!doc) return invalid(doc.error());
  if (!doc->is_object()) return invalid(base::Error::New("not an object"));
  Pricing p;
  auto def = json::Text(*doc, "default_model");
  if (!def) return invalid(def.error());
  p.default_model = *def;
  auto models = json::Object(*doc, "models");
  if (!models) return invalid(models.error());
  if (*models) {
    for (const auto& [name, m] : (*models)->items()) {
      if (!m.is_object()) return invalid(base::Errorf("model {}: want an object", name));
      ModelPricing mp;
      for (auto [key, field] : {std::pair{"input", &ModelPricing::input},
                                {"cached", &ModelPricing::cached},
                                {"output", &ModelPricing::output},
                                {"cache_write", &ModelPricing::cache_write}}) {
        auto r = Rate(m, key);
        if (!r) return invalid(r.error());
        mp.*field = *r;
      }
      p.models[name] = mp;
    }
  }
  if (!p.models.contains(p.default_model))
    return base::Fail("codex trace: missing default model price");
  return p;
}

const Pricing& Prices() {
  static const Pricing kPricing = [] {
    auto p = DecodePricing(EmbeddedPricing());
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().Message().c_str());
      std::abort();
    }
    return std::move(*p);
  }();
  return kPricing;
}

double EstimateCost(const std::string& model, int64_t non_cached_input, int64_t cached,
                    int64_t cache_written, int64_t output, std::vector<std::string>& warnings) {
  const Pricing& p = Prices();
  std::string_view name = model;
  if (name.starts_with("openai/")) name.remove_prefix(7);
  auto it = p.models.find(std::string(name));
  if (it == p.models.end() && name.size() >= 12 && IsDateSuffix(name.substr(name.size() - 11))) {
    it = p.models.find(std::string(name.substr(0, name.size() - 11)));
  }
  if (it == p.models.end()) {
    warnings.push_back(fmt::format("unknown Codex model {}; cost estimated using {} pricing",
                                   base::Quote(model), p.default_model));
    it = p.models.find(p.default_model);
  }
  const ModelPricing& r = it->second;
  double write_rate = r.cache_write != 0 ? r.cache_write : r.input;
  double cost = static_cast<double>(non_cached_input) * r.input;
  cost += static_cast<double>(cache_written) * write_rate;
  cost += static_cast<double>(cached) * r.cached;
  cost += static_cast<double>(output) * r.output;
  return cost / 1000000;
}

}  // namespace qb::trace::adapters::codex
