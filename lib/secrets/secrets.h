// secretscan: a secret-detection engine. A rule set (TOML, see rules.md)
// names credential formats as RE2 expressions with keywords, entropy floors
// and allowlists; an `Engine` built from it scans fragments of text and
// streams what it finds. Matching is linear in the fragment's size: RE2 is
// the only regular-expression engine, and keywords are found in one pass.
//
//   secrets::RuleSet rules = TRY(secrets::RuleSet::Defaults());
//   secrets::Engine engine = TRY(secrets::Engine::New(rules, {}));
//   engine.Scan({.bytes = text}, [](secrets::Finding f) { Report(f.rule_id, f.line); });
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace secrets {

// The engine's name, and the marker that keeps a line's findings out when
// `Options::honour_allow_markers` is set.
inline constexpr std::string_view kEngineName = "secretscan";
inline constexpr std::string_view kAllowMarker = "secretscan:allow";

using Attributes = std::map<std::string, std::string>;

// Bytes to scan, with attributes that every finding in them carries over.
struct Fragment {
  std::string_view bytes;
  Attributes attributes;
};

// A part of a composite finding, found near the primary match.
struct Component {
  std::string rule_id;
  std::string secret;
  size_t secret_start = 0;  // byte offsets in the fragment
  size_t secret_end = 0;
  bool optional = false;
};

struct Finding {
  std::string rule_id;
  std::string description;
  std::string secret;       // as it stands in the fragment
  std::string match;        // the rule's whole match
  size_t secret_start = 0;  // byte offsets in the fragment, half open
  size_t secret_end = 0;
  size_t match_start = 0;
  size_t match_end = 0;
  size_t line = 0;  // 1-based line of the match's first byte
  Attributes attributes;
  std::vector<Component> components;
};

struct RuleInfo {
  std::string id;
  std::string description;
  std::string regex;
};

// A parsed and compiled rule set; cheap to copy, immutable, thread-safe.
class RuleSet {
 public:
  // The built-in rules.
  static base::Result<RuleSet> Defaults();
  // A rule set in the TOML format; with `extend_defaults = true` its rules
  // and allowlists join the built-in ones (a rule of the same id replaces
  // the built-in rule).
  static base::Result<RuleSet> Parse(std::string_view toml);
  // The TOML text of the built-in rules.
  static std::string_view DefaultText();

  std::vector<RuleInfo> Rules() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit RuleSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

struct Options {
  // Drop findings on a line holding kAllowMarker.
  bool honour_allow_markers = true;
  // 0: no limit; else a larger fragment is refused with an error result.
  size_t max_fragment_bytes = 0;
};
// The engine never decodes content (base64, percent-encoding) to scan it
// again, never alters a finding's secret, and keeps no list of findings:
// everything it finds goes to the caller's callback and nowhere else.

using FindingSink = std::function<void(Finding)>;
// Called one result at a time.
using ResultSink = std::function<void(base::Result<Finding>)>;
// Hands fragments to the engine; may call `emit` from several threads at once.
using Emit = std::function<void(const Fragment&)>;
using FragmentSource = std::function<base::Status(const base::Context&, const Emit&)>;

class Engine {
 public:
  static base::Result<Engine> New(const RuleSet& rules, Options options);

  // Scans one fragment; findings come in rule order, then by offset. Fails
  // only when the fragment is over the size limit. Thread-safe.
  base::Status Scan(const Fragment& fragment, const FindingSink& sink) const;

  // Scans every fragment the source emits; each fragment's findings (or its
  // error) go to `sink` as they are found, one result at a time (those of
  // fragments scanned at once may interleave). Returns the source's status.
  base::Status ScanSource(const base::Context& ctx, const FragmentSource& source,
                          const ResultSink& sink) const;

  struct Impl;

 private:
  explicit Engine(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Shannon entropy of the bytes of `s`, in bits per byte.
double ShannonEntropy(std::string_view s);

}  // namespace secrets
