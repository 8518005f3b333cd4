// Finds credentials in a text for secret redaction. The process-wide
// scanner runs the secretscan engine with the embedded redaction rule set,
// cuts large texts into overlapping chunks of whole lines and scans them in
// parallel; a per-document scanner rescans only the chunks whose bytes
// changed since its last scan.
//
//   auto scanner = TRY(DefaultScanner());
//   std::vector<Finding> found = TRY(scanner->Scan(ctx, text));  // rule id + secret
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "secrets/secrets.h"

namespace qb::materials::redaction {

// One detected secret, as it stands in the scanned text (JSON-escaped when
// the text is rendered JSON).
struct Finding {
  std::string rule_id;
  std::string secret;
  bool operator==(const Finding&) const = default;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  // All findings, chunk by chunk in chunk order.
  virtual base::Result<std::vector<Finding>> Scan(const base::Context& ctx,
                                                  std::string_view text) = 0;
};

// Offered by scanners that can remember one document between scans.
class DocumentBinder {
 public:
  virtual ~DocumentBinder() = default;
  virtual std::unique_ptr<Scanner> ForDocument() = 0;
};

// Half-open byte range.
struct Span {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const Span&) const = default;
};
// Half-open range of zero-based line numbers.
struct LineSpan {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const LineSpan&) const = default;
};

inline constexpr int64_t kChunkSize = 100000;
inline constexpr int kOverlapLines = 64;
inline constexpr std::string_view kChunkAttribute = "quillbeam.redaction.chunk";
// A scan fails past this many findings plus one for every kBytesPerFinding
// bytes of the text: "more than N findings, the most for M bytes of text".
inline constexpr size_t kMinFindingsLimit = 100000;
inline constexpr size_t kBytesPerFinding = 256;

// A secret the scanner found, placed in the scanned text (the tool's view:
// byte offsets of the secret after the cuts of AppendSecret).
struct LocatedFinding {
  std::string rule_id;
  int64_t start = 0;
  int64_t end = 0;
};

class RuleSetScanner : public Scanner, public DocumentBinder {
 public:
  base::Result<std::vector<Finding>> Scan(const base::Context& ctx, std::string_view text) override;
  std::unique_ptr<Scanner> ForDocument() override;

  // One list per span, in span order.
  base::Result<std::vector<std::vector<Finding>>> ScanChunks(const base::Context& ctx,
                                                             std::string_view text,
                                                             const std::vector<Span>& spans);
  // Every finding of the text at its offsets, chunked as Scan chunks it; a
  // secret that an overlap repeats is listed once. Sorted by offset.
  base::Result<std::vector<LocatedFinding>> ScanLocated(const base::Context& ctx,
                                                        std::string_view text);

  int64_t chunk_size() const { return chunk_size_; }
  // Chunks handed to the engine so far (for tests and benchmarks).
  int64_t chunks_scanned() const { return chunks_scanned_.load(); }

 private:
  friend base::Result<std::unique_ptr<RuleSetScanner>> NewScannerWithRules(std::string_view);
  explicit RuleSetScanner(secrets::Engine engine) : engine_(std::move(engine)) {}

  // Steps shared by ScanChunks and ScanLocated: on_finding(chunk, finding).
  base::Status RunChunks(const base::Context& ctx, std::string_view text,
                         const std::vector<Span>& spans,
                         const std::function<void(size_t, const secrets::Finding&)>& on_finding);

  std::mutex mu_;  // one scan at a time
  secrets::Engine engine_;
  int64_t chunk_size_ = kChunkSize;
  std::atomic<int64_t> chunks_scanned_{0};
};

// The process-wide scanner, built on first use; every later call returns
// the same scanner, or the same error.
base::Result<std::shared_ptr<RuleSetScanner>> DefaultScanner();
base::Result<std::unique_ptr<RuleSetScanner>> NewRuleSetScanner();
// "loading the secret scanning rules: %w" when the rule set does not load.
base::Result<std::unique_ptr<RuleSetScanner>> NewScannerWithRules(std::string_view rules);
// The embedded rule set: the built-in rules and the redaction allowlists.
std::string_view EmbeddedRules();

// Chunking, exposed for tests and the driver.
std::vector<Span> SplitLines(std::string_view text, int64_t max, int overlap_lines);
std::vector<LineSpan> LineSpans(std::string_view text, const std::vector<Span>& spans);
std::vector<Span> ByteSpans(std::string_view text, const std::vector<LineSpan>& spans);

// The line feeds of a text counted per block (in parallel), enough to find
// where any line starts without another walk over the whole text.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  int64_t lines() const { return feeds_before_.back() + 1; }
  // Offset of the first byte of zero-based `line`; the end of the text when
  // there are fewer lines.
  int64_t StartOf(int64_t line) const;

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::string_view text_;
  std::vector<int64_t> feeds_before_;  // line feeds before each block
};
std::vector<Span> ByteSpans(const LineIndex& index, const std::vector<LineSpan>& spans);
// Adds a finding, cut as its rule needs (see scanner.cpp); drops empty ones.
void AppendSecret(std::vector<Finding>& out, std::string_view rule_id, std::string_view secret);
// The length `secret` keeps after the cut of its rule.
size_t CutSecret(std::string_view rule_id, std::string_view secret);

}  // namespace qb::materials::redaction
