// Removes secrets from a JSON document whose root is an object, or from a
// plain text. The document is rendered as indented JSON, scanned, and every
// occurrence of each found secret inside a string value is replaced by a
// placeholder naming the rule; this repeats until a scan finds nothing new
// (at most four passes). A path filter protects structural fields, an opaque
// filter keeps blobs out of the scan, and with allow markers a line holding
// "gitleaks:allow" or "secretscan:allow" keeps its secret.
//
//   Redactor r = Redactor::New(TRY(DefaultScanner()), {WithAllowMarkers()});
//   Redaction out = TRY(r.Redact(ctx, bytes));
//   if (out.report.Changed()) Store(out.document);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_tree.h"
#include "materials/redaction/scanner.h"

namespace qb::materials::redaction {

// Sentinels, found through any wrapping with base::Is.
extern const base::Error kErrNotObject;     // "document is not a JSON object"
extern const base::Error kErrDuplicateKey;  // "document contains a duplicate object key"
extern const base::Error kErrNotConverged;  // "secret redaction did not converge"

// True when the string value at `path` ("/data/spec/0/kind") may be rewritten.
using PathFilter = std::function<bool(std::string_view path)>;
// True when the non-empty string value of `key` in `object` (at `path`) is
// opaque: neither scanned nor rewritten.
using OpaqueFilter = std::function<bool(std::string_view path, const base::JsonObject& object,
                                        std::string_view key)>;

struct Report {
  int64_t replacements = 0;
  std::map<std::string, int64_t> by_rule;
  // Distinct secrets found but not replaced: in no string value (a key, or
  // across a key and its value) or only in a protected value.
  std::map<std::string, int64_t> unlocated;
  std::map<std::string, int64_t> allowed;  // occurrences kept by an allow marker
  int passes = 0;

  bool Changed() const { return replacements > 0; }
  // The keys of by_rule in byte order.
  std::vector<std::string> RuleIDs() const;
};

struct Redaction {
  std::string document;  // the input bytes themselves when nothing was replaced
  Report report;
};

class Redactor;
using Option = std::function<void(Redactor&)>;
Option WithPathFilter(PathFilter filter);  // an empty function keeps the default
Option WithOpaque(OpaqueFilter filter);
Option WithAllowMarkers();

// "[QUILLBEAM_TRACE_REDACTED:<rule>]", or "[QUILLBEAM_TRACE_REDACTED]".
std::string DefaultPlaceholder(std::string_view rule_id);
bool IsDefaultPlaceholder(std::string_view text);

inline constexpr int kMaxPasses = 4;

// Immutable after New; threads may share one.
class Redactor {
 public:
  static Redactor New(std::shared_ptr<Scanner> scanner, const std::vector<Option>& options = {});

  base::Result<Redaction> Redact(const base::Context& ctx, std::string_view document) const;
  // The text as the one value of {"text": ...}; the text as given when
  // nothing was replaced.
  base::Result<Redaction> RedactText(const base::Context& ctx, std::string_view text) const;

 private:
  friend Option WithPathFilter(PathFilter);
  friend Option WithOpaque(OpaqueFilter);
  friend Option WithAllowMarkers();

  std::shared_ptr<Scanner> scanner_;
  PathFilter path_filter_;
  OpaqueFilter opaque_;
  bool allow_markers_ = false;
};

}  // namespace qb::materials::redaction
