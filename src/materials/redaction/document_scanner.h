// The per-document scanner that ForDocument returns: it remembers the chunk
// layout (as line spans) and the findings of each chunk by the SHA-256 of
// its bytes, so a rescan after a few single-line edits scans only the chunks
// those edits touched. Used by one caller at a time.
//
//   auto doc = scanner->ForDocument();
//   auto first = TRY(doc->Scan(ctx, rendering));
//   auto again = TRY(doc->Scan(ctx, rendering_after_edits));  // cached chunks reused
#pragma once

#include <map>

#include "materials/redaction/scanner.h"

namespace qb::materials::redaction {

class DocumentScanner : public Scanner {
 public:
  explicit DocumentScanner(RuleSetScanner* base) : base_(base) {}
  base::Result<std::vector<Finding>> Scan(const base::Context& ctx, std::string_view text) override;

 private:
  RuleSetScanner* base_;
  std::vector<LineSpan> layout_;
  int64_t line_count_ = -1;
  std::map<std::string, std::vector<Finding>> cache_;  // chunk digest -> findings
};

}  // namespace qb::materials::redaction
