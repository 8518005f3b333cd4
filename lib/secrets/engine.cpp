#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "secrets/internal.h"
#include "secrets/keywords.h"

namespace secrets {

struct Engine::Impl {
  RuleSet rules;
  Options options;
  // Every rule's keywords in one automaton; rule i runs when one of
  // keyword_rules_ entries pointing at it was seen.
  std::unique_ptr<KeywordSet> keywords;
  std::vector<std::vector<size_t>> keyword_rules;  // keyword index -> rules
  // Per rule: the global allowlists that apply to it.
  std::vector<std::vector<const CompiledAllowlist*>> global_allow;
};

double ShannonEntropy(std::string_view s) {
  if (s.empty()) return 0;
  size_t counts[256] = {};
  for (unsigned char c : s) ++counts[c];
  double h = 0;
  double n = static_cast<double>(s.size());
  for (size_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

namespace {

struct Span {
  size_t start = 0;
  size_t end = 0;
};

// Calls on_match(whole, secret) for every non-overlapping match, left to right.
template <class F>
void EachMatch(const re2::RE2& re, int group, std::string_view text, F&& on_match) {
  const int n = std::max(group, 0) + 1;
  std::vector<re2::StringPiece> sub(n);
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), n)) {
    Span whole{static_cast<size_t>(sub[0].data() - text.data()), 0};
    whole.end = whole.start + sub[0].size();
    Span secret = whole;
    if (group > 0) {
      if (sub[group].data() != nullptr) {
        secret.start = static_cast<size_t>(sub[group].data() - text.data());
        secret.end = secret.start + sub[group].size();
      } else {
        secret = Span{whole.start, whole.start};
      }
    }
    on_match(whole, secret);
    pos = whole.end > whole.start ? whole.end : whole.start + 1;
  }
}

// Line numbers of offsets, from the line feeds of the fragment (found once,
// and only when something was found).
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  size_t LineOf(size_t offset) {
    Load();
    return static_cast<size_t>(std::lower_bound(feeds_.begin(), feeds_.end(), offset) -
                               feeds_.begin()) +
           1;
  }
  Span LineAround(size_t offset) {
    Load();
    auto it = std::lower_bound(feeds_.begin(), feeds_.end(), offset);
    size_t end = it == feeds_.end() ? text_.size() : *it;
    size_t start = it == feeds_.begin() ? 0 : *(it - 1) + 1;
    return {start, end};
  }

  // Whether an allow marker lies wholly inside [start, end). The markers are
  // found once per fragment, so long lines cost no rescans.
  bool MarkerWithin(size_t start, size_t end) {
    if (!markers_loaded_) {
      markers_loaded_ = true;
      for (size_t i = text_.find(kAllowMarker); i != std::string_view::npos;
           i = text_.find(kAllowMarker, i + 1)) {
        markers_.push_back(i);
      }
    }
    auto it = std::lower_bound(markers_.begin(), markers_.end(), start);
    return it != markers_.end() && *it + kAllowMarker.size() <= end;
  }

 private:
  void Load() {
    if (loaded_) return;
    loaded_ = true;
    for (size_t i = text_.find('\n'); i != std::string_view::npos; i = text_.find('\n', i + 1)) {
      feeds_.push_back(i);
    }
  }
  std::string_view text_;
  bool loaded_ = false;
  std::vector<size_t> feeds_;
  bool markers_loaded_ = false;
  std::vector<size_t> markers_;
};

bool Contains(std::string_view hay, std::string_view lower_needle) {
  auto it =
      std::search(hay.begin(), hay.end(), lower_needle.begin(), lower_needle.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != hay.end();
}

bool Allowed(const CompiledAllowlist& a, std::string_view secret, std::string_view match) {
  for (const auto& re : a.unless_match) {
    if (re2::RE2::PartialMatch(re2::StringPiece(match.data(), match.size()), *re)) return false;
  }
  std::string_view target = a.target_match ? match : secret;
  for (const auto& re : a.regexes) {
    if (re2::RE2::PartialMatch(re2::StringPiece(target.data(), target.size()), *re)) return true;
  }
  for (const std::string& w : a.stop_words) {
    if (Contains(secret, w)) return true;
  }
  return false;
}

}  // namespace

base::Result<Engine> Engine::New(const RuleSet& rules, Options options) {
  auto impl = std::make_shared<Impl>(Impl{rules, options, nullptr, {}, {}});
  const auto& rs = rules.impl().rules;
  std::vector<std::string> words;
  for (size_t i = 0; i < rs.size(); ++i) {
    for (const std::string& k : rs[i].keywords) {
      words.push_back(k);
      impl->keyword_rules.push_back({i});
    }
    std::vector<const CompiledAllowlist*> g;
    for (const CompiledAllowlist& a : rules.impl().allowlists) {
      if (a.rule_ids.empty() ||
          std::find(a.rule_ids.begin(), a.rule_ids.end(), rs[i].id) != a.rule_ids.end()) {
        g.push_back(&a);
      }
    }
    impl->global_allow.push_back(std::move(g));
  }
  impl->keywords = std::make_unique<KeywordSet>(words);
  return Engine(std::move(impl));
}

base::Status Engine::Scan(const Fragment& fragment, const FindingSink& sink) const {
  const Impl& e = *impl_;
  std::string_view text = fragment.bytes;
  if (e.options.max_fragment_bytes && text.size() > e.options.max_fragment_bytes) {
    return base::Failf("fragment of {} bytes is over the limit of {} bytes", text.size(),
                       e.options.max_fragment_bytes);
  }
  const auto& rules = e.rules.impl().rules;
  std::vector<bool> run(rules.size(), false);
  for (size_t i = 0; i < rules.size(); ++i) run[i] = rules[i].keywords.empty();
  std::vector<bool> seen = e.keywords->Find(text);
  for (size_t k = 0; k < seen.size(); ++k) {
    if (seen[k]) {
      for (size_t r : e.keyword_rules[k]) run[r] = true;
    }
  }
  Lines lines(text);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!run[i]) continue;
    const CompiledRule& rule = rules[i];
    // Component matches are looked for once per fragment, on demand.
    std::vector<std::optional<std::vector<std::pair<Span, size_t>>>> component_hits(
        rule.components.size());
    EachMatch(*rule.regex, rule.secret_group, text, [&](Span whole, Span sec) {
      std::string_view secret = text.substr(sec.start, sec.end - sec.start);
      std::string_view match = text.substr(whole.start, whole.end - whole.start);
      if (secret.empty()) return;
      if (rule.min_entropy > 0 && ShannonEntropy(secret) < rule.min_entropy) return;
      for (const CompiledAllowlist& a : rule.allowlists) {
        if (Allowed(a, secret, match)) return;
      }
      for (const CompiledAllowlist* a : e.global_allow[i]) {
        if (Allowed(*a, secret, match)) return;
      }
      if (e.options.honour_allow_markers) {
        Span l = lines.LineAround(whole.start);
        Span last = lines.LineAround(whole.end > whole.start ? whole.end - 1 : whole.start);
        if (lines.MarkerWithin(l.start, last.end)) return;
      }
      size_t line = lines.LineOf(whole.start);
      Finding f;
      for (size_t c = 0; c < rule.components.size(); ++c) {
        const CompiledComponent& comp = rule.components[c];
        if (!component_hits[c]) {
          std::vector<std::pair<Span, size_t>> hits;
          EachMatch(*comp.regex, comp.secret_group, text, [&](Span, Span cs) {
            if (cs.end > cs.start) hits.push_back({cs, lines.LineOf(cs.start)});
          });
          component_hits[c] = std::move(hits);
        }
        // Hits are in text order, so by line: the nearest is next to the
        // first hit at or after the primary's line.
        const auto& hits = *component_hits[c];
        auto at = std::lower_bound(hits.begin(), hits.end(), line,
                                   [](const auto& h, size_t l) { return h.second < l; });
        const std::pair<Span, size_t>* best = nullptr;
        size_t best_distance = 0;
        for (auto it : {at, at == hits.begin() ? hits.end() : std::prev(at)}) {
          if (it == hits.end()) continue;
          size_t d = it->second > line ? it->second - line : line - it->second;
          if (comp.within_lines >= 0 && d > static_cast<size_t>(comp.within_lines)) continue;
          if (!best || d < best_distance) best = &*it, best_distance = d;
        }
        if (!best) {
          if (comp.optional) continue;
          return;  // a required part is missing: not this credential
        }
        f.components.push_back(Component{
            comp.id,
            std::string(text.substr(best->first.start, best->first.end - best->first.start)),
            best->first.start, best->first.end, comp.optional});
      }
      f.rule_id = rule.id;
      f.description = rule.description;
      f.secret = std::string(secret);
      f.match = std::string(match);
      f.secret_start = sec.start;
      f.secret_end = sec.end;
      f.match_start = whole.start;
      f.match_end = whole.end;
      f.line = line;
      f.attributes = fragment.attributes;
      sink(std::move(f));
    });
  }
  return base::Ok();
}

base::Status Engine::ScanSource(const base::Context& ctx, const FragmentSource& source,
                                const ResultSink& sink) const {
  std::mutex mu;
  // Each finding goes to the sink as it is found: a fragment's findings
  // held until its end cost some 500 bytes each, gigabytes for a long
  // fragment dense with them. Scan fails only before its first finding.
  Emit emit = [&](const Fragment& fragment) {
    base::Status st = Scan(fragment, [&](Finding f) {
      std::lock_guard<std::mutex> lock(mu);
      sink(std::move(f));
    });
    if (!st) {
      std::lock_guard<std::mutex> lock(mu);
      sink(std::unexpected(st.error()));
    }
  };
  return source(ctx, emit);
}

}  // namespace secrets
