#include "materials/redaction/document_scanner.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/tasks.h"

namespace qb::materials::redaction {
namespace {

std::string_view Slice(std::string_view text, const Span& s) {
  return text.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start));
}

std::vector<Finding> Concatenated(const std::vector<std::vector<Finding>>& lists) {
  size_t n = 0;
  for (const auto& l : lists) n += l.size();
  std::vector<Finding> out;
  out.reserve(n);
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

}  // namespace

base::Result<std::vector<DocumentScanner::Tag>> DocumentScanner::TagSpans(
    std::string_view text, const std::vector<Span>& spans,
    const std::vector<std::pair<bool, Tag>>& known) const {
  std::vector<Tag> tags(spans.size());
  std::mutex mu;
  std::optional<base::Error> failure;
  base::ParallelFor(spans.size(), base::UsableProcessors(), [&](size_t i) {
    if (i < known.size() && known[i].first) {
      tags[i] = known[i].second;
      return;
    }
    auto t = hash_->Tag(Slice(text, spans[i]));
    if (t) {
      tags[i] = *t;
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (!failure) failure = t.error();
  });
  if (failure) return base::Fail(base::Wrap("hashing the document's chunks", *failure));
  return tags;
}

base::Result<std::vector<Finding>> DocumentScanner::Scan(const base::Context& ctx,
                                                         std::string_view text) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!hash_) {
    auto h = base::KeyedHash::New();
    if (!h) return base::Fail(base::Wrap("hashing the document's chunks", h.error()));
    hash_.emplace(std::move(*h));
  }
  const int64_t len = static_cast<int64_t>(text.size());

  // The last text again? Its chunks cover it, so when each one's place in
  // this text of the same length holds bytes of the same tag, the texts are
  // the same and so are the findings: no line index, no cut. Tags hashed
  // here serve the full road below where a chunk keeps its place.
  std::vector<std::pair<bool, Tag>> known;
  if (len == length_) {
    known.resize(spans_.size());
    std::atomic<bool> same{true};
    base::ParallelFor(spans_.size(), base::UsableProcessors(), [&](size_t i) {
      if (!same.load(std::memory_order_relaxed)) return;
      auto t = hash_->Tag(Slice(text, spans_[i]));
      if (t) known[i] = {true, *t};
      if (!t || *t != tags_[i]) same.store(false, std::memory_order_relaxed);
    });
    if (same.load()) return Concatenated(lists_);
  }

  length_ = -1;  // until this scan succeeds: the layout may change below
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
  for (size_t i = 0; i < known.size(); ++i) {
    if (i >= spans.size() || spans[i] != spans_[i]) known[i].first = false;
  }
  std::vector<Tag> tags = TRY(TagSpans(text, spans, known));
  std::vector<std::vector<Finding>> lists(spans.size());
  std::vector<size_t> missing;
  std::vector<Span> missing_spans;
  for (size_t i = 0; i < spans.size(); ++i) {
    auto it = cache_.find(tags[i]);
    if (it != cache_.end()) {
      lists[i] = lists_[it->second];
    } else {
      missing.push_back(i);
      missing_spans.push_back(spans[i]);
    }
  }
  if (!missing.empty()) {
    auto found = TRY(base_->ScanChunks(ctx, text, missing_spans));
    for (size_t k = 0; k < missing.size(); ++k) lists[missing[k]] = std::move(found[k]);
  }
  std::vector<Finding> out = Concatenated(lists);
  cache_.clear();
  for (size_t i = 0; i < tags.size(); ++i) cache_.emplace(tags[i], i);
  spans_ = std::move(spans);
  tags_ = std::move(tags);
  lists_ = std::move(lists);
  length_ = len;
  return out;
}

}  // namespace qb::materials::redaction
