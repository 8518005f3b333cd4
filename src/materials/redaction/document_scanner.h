// The per-document scanner that ForDocument returns: it remembers the chunk
// layout (as line spans) and the findings of each chunk by a keyed hash of
// its bytes, so a rescan after a few single-line edits scans only the chunks
// those edits touched, and a rescan of the same text only hashes it. Used by
// one caller at a time.
//
//   auto doc = scanner->ForDocument();
//   auto first = TRY(doc->Scan(ctx, rendering));
//   auto again = TRY(doc->Scan(ctx, rendering_after_edits));  // cached chunks reused
#pragma once

#include <map>
#include <optional>

#include "base/hash.h"
#include "materials/redaction/scanner.h"

namespace qb::materials::redaction {

class DocumentScanner : public Scanner {
 public:
  explicit DocumentScanner(RuleSetScanner* base) : base_(base) {}
  base::Result<std::vector<Finding>> Scan(const base::Context& ctx, std::string_view text) override;

 private:
  using Tag = base::KeyedHash::Value;
  // Tags of text's spans; a span whose tag `known` holds (.first set) is not
  // hashed again.
  base::Result<std::vector<Tag>> TagSpans(std::string_view text, const std::vector<Span>& spans,
                                          const std::vector<std::pair<bool, Tag>>& known) const;

  RuleSetScanner* base_;
  // Drawn on the first scan: tags are this document's alone, and no one
  // who writes a document can aim a changed chunk at a cached one's tag.
  std::optional<base::KeyedHash> hash_;
  std::vector<LineSpan> layout_;
  int64_t line_count_ = -1;
  // The last successful scan, chunk by chunk; `length_` is -1 when there is
  // none (or a later scan failed after changing the layout).
  int64_t length_ = -1;
  std::vector<Span> spans_;
  std::vector<Tag> tags_;
  std::vector<std::vector<Finding>> lists_;
  std::map<Tag, size_t> cache_;  // chunk tag -> index into lists_
};

}  // namespace qb::materials::redaction
