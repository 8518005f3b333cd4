/*
 * Decodes a JSON price table into one set of four rates per model, checking shapes as it goes.
 * DecodeFlatPricing reports the first problem as an error that names the adapter;
 * DecodeEmbeddedFlatPricing wraps it for callers that cannot go on without prices and ends the
 * process instead.
 */
#include "trace/adapters/flat_pricing.h"

#include <cstdio>
#include <cstdlib>

#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters {

namespace {

base::Result<double> FlatRate(const base::Json& o, const char* key) {
  const base::Json* v = json::Member(o, key);
  // A rate that is absent or null is zero, not an error: a model with only input 3 and output 15
  // gets 0 for cached and cache_write.
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) return base::Failf("{}: want a number", key);
  return v->get<double>();
}

}  // namespace

base::Result<FlatPricing> DecodeFlatPricing(std::string_view text, std::string_view adapter) {
  auto invalid = [adapter](const base::Error& e) {
    return base::Fail(base::Wrap(fmt::format("{} trace: invalid embedded pricing", adapter), e));
  };
  auto doc = json::Parse(text);
  if (!doc) return invalid(doc.error());
  if (!doc->is_object()) return invalid(base::Error::New("not an object"));
  FlatPricing p;
  auto def = json::Text(*doc, "default_model");
  if (!def) return invalid(def.error());
  p.default_model = *def;
  auto models = json::Object(*doc, "models");
  if (!models) return invalid(models.error());
  if (*models) {
    for (const auto& [name, m] : (*models)->items()) {
      if (!m.is_object()) return invalid(base::Errorf("model {}: want an object", name));
      FlatModelPricing mp;
      for (auto [key, field] : {std::pair{"input", &FlatModelPricing::input},
                                {"cached", &FlatModelPricing::cached},
                                {"output", &FlatModelPricing::output},
                                {"cache_write", &FlatModelPricing::cache_write}}) {
        auto r = FlatRate(m, key);
        if (!r) return invalid(r.error());
        mp.*field = *r;
      }
      p.models[name] = mp;
    }
  }
  // A successful result thus holds an entry for default_model, so a caller can fall back on it.
  if (!p.models.contains(p.default_model))
    return base::Failf("{} trace: missing default model price", adapter);
  return p;
}

FlatPricing DecodeEmbeddedFlatPricing(std::string_view text, std::string_view adapter) {
  auto p = DecodeFlatPricing(text, adapter);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    // The message goes to stderr first, as abort ends the process without returning to the caller.
    std::abort();
  }
  return std::move(*p);
}

}  // namespace qb::trace::adapters
