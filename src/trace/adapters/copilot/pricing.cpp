#include "trace/adapters/copilot/pricing.h"

#include <cstdio>
#include <cstdlib>

#include "base/gotext.h"
#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::copilot {

namespace {

base::Result<double> Rate(const base::Json& o, const char* key) {
  const base::Json* v = json::Member(o, key);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) return base::Failf("{}: want a number", key);
  return v->get<double>();
}

}  // namespace

base::Result<Pricing> DecodePricing(std::string_view text) {
  auto invalid = [](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "copilot trace: invalid embedded pricing: {}"));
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
    return base::Fail("copilot trace: missing default model price");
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
    it = p.models.find(p.default_model);
  }
  const ModelPricing& r = it->second;
  double write_rate = r.cache_write != 0 ? r.cache_write : r.input;
  double cost = static_cast<double>(cache_write) * write_rate;
  cost += static_cast<double>(non_cached_input) * r.input;
  cost += static_cast<double>(cache_read) * r.cached;
  cost += static_cast<double>(output) * r.output;
  return cost / 1000000;
}

}  // namespace qb::trace::adapters::copilot
