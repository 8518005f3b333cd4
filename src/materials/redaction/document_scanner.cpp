#include "materials/redaction/document_scanner.h"

#include <algorithm>

#include "base/hash.h"
#include "base/tasks.h"

namespace qb::materials::redaction {

base::Result<std::vector<Finding>> DocumentScanner::Scan(const base::Context& ctx,
                                                         std::string_view text) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  LineIndex index(text);
  int64_t lines = index.lines();
  std::vector<Span> spans;
  if (line_count_ >= 0 && lines == line_count_) {
    spans = ByteSpans(index, layout_);
  } else {
    spans = SplitLines(text, base_->chunk_size(), kOverlapLines);
    layout_ = LineSpans(text, spans);
    line_count_ = lines;
  }
  std::vector<std::string> digests(spans.size());
  base::ParallelFor(spans.size(), base::UsableProcessors(), [&](size_t i) {
    base::Sha256 h;
    h.Update(text.substr(static_cast<size_t>(spans[i].start),
                         static_cast<size_t>(spans[i].end - spans[i].start)));
    digests[i] = h.Digest();
  });
  std::vector<std::vector<Finding>> lists(spans.size());
  std::vector<size_t> missing;
  std::vector<Span> missing_spans;
  for (size_t i = 0; i < spans.size(); ++i) {
    auto it = cache_.find(digests[i]);
    if (it != cache_.end()) {
      lists[i] = it->second;
    } else {
      missing.push_back(i);
      missing_spans.push_back(spans[i]);
    }
  }
  if (!missing.empty()) {
    auto found = TRY(base_->ScanChunks(ctx, text, missing_spans));
    for (size_t k = 0; k < missing.size(); ++k) lists[missing[k]] = std::move(found[k]);
  }
  std::map<std::string, std::vector<Finding>> next;
  for (size_t i = 0; i < spans.size(); ++i) next.emplace(digests[i], lists[i]);
  cache_ = std::move(next);
  std::vector<Finding> out;
  for (auto& l : lists) {
    for (auto& f : l) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qb::materials::redaction
