#include "trace/adapters/claudecode/pricing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::claudecode {

namespace {

base::Result<double> Rate(const base::Json& o, const char* key) {
  const base::Json* v = json::Member(o, key);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) return base::Failf("{}: want a number", key);
  return v->get<double>();
}

base::Result<Rates> DecodeRates(const base::Json& o) {
  Rates r;
  r.input = TRY(Rate(o, "input"));
  r.output = TRY(Rate(o, "output"));
  r.cache_write = TRY(Rate(o, "cache_write"));
  r.cache_write_1h = TRY(Rate(o, "cache_write_1h"));
  r.cache_read = TRY(Rate(o, "cache_read"));
  return r;
}

double Price(const TokenUsage& u, const Rates& r) {
  return (static_cast<double>(u.input_tokens) * r.input +
          static_cast<double>(u.output_tokens) * r.output +
          static_cast<double>(u.cache_creation_5m_tokens) * r.cache_write +
          static_cast<double>(u.cache_creation_1h_tokens) * r.cache_write_1h +
          static_cast<double>(u.cache_read_input_tokens) * r.cache_read) /
         1e6;
}

void AddCounts(TokenUsage& t, const RequestUsage& u) {
  t.input_tokens += u.input_tokens;
  t.output_tokens += u.output_tokens;
  t.cache_creation_input_tokens += u.cache_creation_input_tokens;
  t.cache_read_input_tokens += u.cache_read_input_tokens;
  if (u.has_cache_creation) {
    t.cache_creation_5m_tokens += u.ephemeral_5m;
    t.cache_creation_1h_tokens += u.ephemeral_1h;
  } else {
    // Without the split every cache write counts as a five-minute write.
    t.cache_creation_5m_tokens += u.cache_creation_input_tokens;
  }
}

}  // namespace

base::Result<Pricing> DecodePricing(std::string_view text) {
  auto invalid = [](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "claude trace: invalid embedded pricing.json: {}"));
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
      auto rates = DecodeRates(m);
      if (!rates) return invalid(rates.error());
      mp.rates = *rates;
      auto threshold = json::Int(m, "long_context_threshold");
      if (!threshold) return invalid(threshold.error());
      // Below 1 counts as not set.
      mp.long_context_threshold = *threshold >= 1 ? *threshold : 0;
      auto lc = json::Object(m, "long_context");
      if (!lc) return invalid(lc.error());
      if (*lc) {
        auto r = DecodeRates(**lc);
        if (!r) return invalid(r.error());
        mp.long_context = *r;
      }
      if ((mp.long_context_threshold > 0) != mp.long_context.has_value()) {
        return base::Failf(
            "claude trace: pricing.json model \"{}\" must set both long_context and "
            "long_context_threshold, or neither",
            name);
      }
      p.models[name] = mp;
    }
  }
  if (p.models.empty()) return base::Fail("claude trace: embedded pricing.json has no models");
  if (!p.models.contains(p.default_model)) {
    return base::Failf("claude trace: default_model \"{}\" missing from pricing.json models",
                       p.default_model);
  }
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

void TokenUsage::Merge(const TokenUsage& o) {
  input_tokens += o.input_tokens;
  output_tokens += o.output_tokens;
  cache_creation_input_tokens += o.cache_creation_input_tokens;
  cache_creation_5m_tokens += o.cache_creation_5m_tokens;
  cache_creation_1h_tokens += o.cache_creation_1h_tokens;
  cache_read_input_tokens += o.cache_read_input_tokens;
  if (o.long_context) {
    if (!long_context) long_context = std::make_shared<TokenUsage>();
    long_context->Merge(*o.long_context);
  }
}

void AddUsage(UsageByModel& table, const std::string& model, const RequestUsage& u) {
  TokenUsage& t = table[model];
  AddCounts(t, u);
  const auto& models = Prices().models;
  auto it = models.find(model);
  if (it == models.end() || !it->second.long_context) return;
  // Each request is judged by its own prompt size.
  int64_t prompt = u.input_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens;
  if (prompt <= it->second.long_context_threshold) return;
  if (!t.long_context) t.long_context = std::make_shared<TokenUsage>();
  AddCounts(*t.long_context, u);
}

UsageByModel MergeUsage(const UsageByModel& main, const UsageByModel& sub) {
  if (sub.empty()) return main;
  UsageByModel out;
  // Deep copies: the inputs keep their own long-context shares.
  for (const auto* table : {&main, &sub}) {
    for (const auto& [m, u] : *table) out[m].Merge(u);
  }
  return out;
}

double ComputeCostWith(const UsageByModel& usage, std::vector<std::string>& unknown) {
  const Pricing& p = Prices();
  double total = 0;
  for (const auto& [model, u] : usage) {
    auto it = p.models.find(model);
    if (it == p.models.end()) {
      unknown.push_back(model);
      it = p.models.find(p.default_model);
    }
    const ModelPricing& mp = it->second;
    total += Price(u, mp.rates);
    if (u.long_context && mp.long_context) {
      total += Price(*u.long_context, *mp.long_context) - Price(*u.long_context, mp.rates);
    }
  }
  return std::round(total * 10000) / 10000;
}

}  // namespace qb::trace::adapters::claudecode
