#include "materials/redaction/scanner.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/gotext.h"
#include "base/tasks.h"
#include "materials/redaction/document_scanner.h"

namespace qb::materials::redaction {
namespace {

std::vector<int64_t> LineFeeds(std::string_view text) {
  std::vector<int64_t> feeds;
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    feeds.push_back(static_cast<int64_t>(i));
  }
  return feeds;
}

// Cuts `secret` before the first escape of one of `letters`, stepping over
// every backslash pair (so "\\n", an escaped backslash and an n, is kept).
size_t CutAtEscape(std::string_view secret, std::string_view letters) {
  for (size_t i = 0; i + 1 < secret.size(); ++i) {
    if (secret[i] != '\\') continue;
    if (letters.find(secret[i + 1]) != std::string_view::npos) return i;
    ++i;
  }
  return secret.size();
}

}  // namespace

size_t CutSecret(std::string_view rule_id, std::string_view secret) {
  // A JWT rendered in JSON runs up to the escaped quote or line break that
  // ends it; a password can run on through an escaped line break.
  if (rule_id == "jwt") return CutAtEscape(secret, "\"nrt");
  if (rule_id == "generic-password") return CutAtEscape(secret, "nrt");
  return secret.size();
}

void AppendSecret(std::vector<Finding>& out, std::string_view rule_id, std::string_view secret) {
  secret = secret.substr(0, CutSecret(rule_id, secret));
  if (secret.empty()) return;
  out.push_back(Finding{std::string(rule_id), std::string(secret)});
}

std::vector<Span> SplitLines(std::string_view text, int64_t max, int overlap_lines) {
  const int64_t len = static_cast<int64_t>(text.size());
  if (len <= max) return {Span{0, len}};
  auto line_start_before = [&](int64_t end) -> int64_t {
    // Start of the line that ends at `end` (just after its line feed).
    if (end < 2) return 0;
    size_t p = text.rfind('\n', static_cast<size_t>(end - 2));
    return p == std::string_view::npos ? 0 : static_cast<int64_t>(p) + 1;
  };
  std::vector<Span> spans;
  int64_t b = 0, c = 0;
  while (true) {
    int64_t d = b;
    while (d < len && d - b < max) {
      size_t nl = text.find('\n', static_cast<size_t>(d));
      d = nl == std::string_view::npos ? len : static_cast<int64_t>(nl) + 1;
    }
    spans.push_back(Span{c, d});
    if (d >= len) break;
    int64_t o = line_start_before(d);  // the chunk's last line, always
    for (int taken = 1; taken < overlap_lines && o > 0; ++taken) {
      int64_t s = line_start_before(o);
      if (d - s > max) break;
      o = s;
    }
    c = o;
    b = d;
  }
  return spans;
}

std::vector<LineSpan> LineSpans(std::string_view text, const std::vector<Span>& spans) {
  std::vector<int64_t> feeds = LineFeeds(text);
  const int64_t len = static_cast<int64_t>(text.size());
  const bool open_end = text.empty() || text.back() != '\n';
  auto feeds_before = [&](int64_t off) {
    return static_cast<int64_t>(std::lower_bound(feeds.begin(), feeds.end(), off) - feeds.begin());
  };
  std::vector<LineSpan> out;
  out.reserve(spans.size());
  for (const Span& s : spans) {
    int64_t start = feeds_before(s.start);
    int64_t end = feeds_before(s.end);
    if (s.end >= len && open_end) ++end;
    out.push_back(LineSpan{start, end});
  }
  return out;
}

LineIndex::LineIndex(std::string_view text) : text_(text) {
  const size_t blocks = (text.size() + kBlock - 1) / kBlock;
  std::vector<int64_t> counts(blocks);
  base::ParallelFor(blocks, base::UsableProcessors(), [&](size_t b) {
    std::string_view block = text.substr(b * kBlock, kBlock);
    counts[b] = static_cast<int64_t>(std::count(block.begin(), block.end(), '\n'));
  });
  feeds_before_.resize(blocks + 1);
  for (size_t b = 0; b < blocks; ++b) feeds_before_[b + 1] = feeds_before_[b] + counts[b];
}

int64_t LineIndex::StartOf(int64_t line) const {
  const int64_t len = static_cast<int64_t>(text_.size());
  if (line <= 0) return 0;
  if (line > feeds_before_.back()) return len;
  // The block holding the line-th line feed, then a walk inside it.
  size_t b =
      static_cast<size_t>(std::lower_bound(feeds_before_.begin(), feeds_before_.end(), line) -
                          feeds_before_.begin()) -
      1;
  int64_t left = line - feeds_before_[b];
  const char* p = text_.data() + b * kBlock;
  const char* end = text_.data() + std::min(text_.size(), (b + 1) * kBlock);
  while (true) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (--left == 0) return nl + 1 - text_.data();
    p = nl + 1;
  }
}

std::vector<Span> ByteSpans(const LineIndex& index, const std::vector<LineSpan>& spans) {
  std::vector<Span> out(spans.size());
  base::ParallelFor(spans.size(), base::UsableProcessors(), [&](size_t i) {
    int64_t start = index.StartOf(spans[i].start);
    int64_t stop = spans[i].end <= 0 ? start : index.StartOf(spans[i].end);
    out[i] = Span{start, std::max(start, stop)};
  });
  return out;
}

std::vector<Span> ByteSpans(std::string_view text, const std::vector<LineSpan>& spans) {
  return ByteSpans(LineIndex(text), spans);
}

base::Status RuleSetScanner::RunChunks(
    const base::Context& ctx, std::string_view text, const std::vector<Span>& spans,
    const std::function<void(size_t, const secrets::Finding&)>& on_finding) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<base::Error> failure;
  // Each finding holds its texts, and the redactor keeps a few structures
  // for each distinct one: a text of more findings than this is refused
  // rather than redacted in gigabytes (50 MB of passwords took 1.6 GB, a
  // distinct secret some 1.2 kB on the redactor's road).
  const size_t max_findings = kMinFindingsLimit + text.size() / kBytesPerFinding;
  size_t findings = 0;
  const base::Context scan_ctx = base::Context::WithCancel(ctx);
  auto source = [&](const base::Context& c, const secrets::Emit& emit) -> base::Status {
    base::ParallelFor(spans.size(), base::UsableProcessors(), [&](size_t i) {
      if (c.Done()) return;
      chunks_scanned_.fetch_add(1);
      const Span& s = spans[i];
      emit(secrets::Fragment{
          text.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start)),
          {{std::string(kChunkAttribute), std::to_string(i)}}});
    });
    if (auto err = c.Err()) return base::Fail(*err);
    return base::Ok();
  };
  auto sink = [&](base::Result<secrets::Finding> r) {
    if (failure) return;
    if (!r) {
      failure = base::Wrap("scanning for secrets", r.error());
      return;
    }
    auto it = r->attributes.find(std::string(kChunkAttribute));
    std::string_view attr = it == r->attributes.end() ? std::string_view() : it->second;
    size_t index = 0;
    auto [end, ec] = std::from_chars(attr.data(), attr.data() + attr.size(), index);
    if (attr.empty() || ec != std::errc() || end != attr.data() + attr.size() ||
        index >= spans.size()) {
      failure = base::Errorf("scanning for secrets: finding with an invalid chunk index {}",
                             base::Quote(attr));
      return;
    }
    if (++findings > max_findings) {
      failure = base::Errorf("more than {} findings, the most for {} bytes of text", max_findings,
                             text.size());
      scan_ctx.Cancel();
      return;
    }
    on_finding(index, *r);
  };
  base::Status st = engine_.ScanSource(scan_ctx, source, sink);
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (failure) return base::Fail(*failure);
  if (!st) return base::Fail(base::Wrap("scanning for secrets", st.error()));
  return base::Ok();
}

base::Result<std::vector<std::vector<Finding>>> RuleSetScanner::ScanChunks(
    const base::Context& ctx, std::string_view text, const std::vector<Span>& spans) {
  std::vector<std::vector<Finding>> lists(spans.size());
  TRY(RunChunks(ctx, text, spans, [&](size_t i, const secrets::Finding& f) {
    AppendSecret(lists[i], f.rule_id, f.secret);
    for (const secrets::Component& c : f.components) {
      if (!c.optional) AppendSecret(lists[i], c.rule_id, c.secret);
    }
  }));
  return lists;
}

base::Result<std::vector<Finding>> RuleSetScanner::Scan(const base::Context& ctx,
                                                        std::string_view text) {
  auto lists = TRY(ScanChunks(ctx, text, SplitLines(text, chunk_size_, kOverlapLines)));
  std::vector<Finding> out;
  for (auto& l : lists) {
    for (auto& f : l) out.push_back(std::move(f));
  }
  return out;
}

base::Result<std::vector<LocatedFinding>> RuleSetScanner::ScanLocated(const base::Context& ctx,
                                                                      std::string_view text) {
  std::vector<Span> spans = SplitLines(text, chunk_size_, kOverlapLines);
  std::vector<LocatedFinding> out;
  auto add = [&](const std::string& rule, int64_t at, std::string_view secret) {
    size_t n = CutSecret(rule, secret);
    if (n > 0) out.push_back(LocatedFinding{rule, at, at + static_cast<int64_t>(n)});
  };
  TRY(RunChunks(ctx, text, spans, [&](size_t i, const secrets::Finding& f) {
    int64_t base = spans[i].start;
    add(f.rule_id, base + static_cast<int64_t>(f.secret_start), f.secret);
    for (const secrets::Component& c : f.components) {
      if (!c.optional) add(c.rule_id, base + static_cast<int64_t>(c.secret_start), c.secret);
    }
  }));
  auto key = [](const LocatedFinding& f) { return std::tie(f.start, f.end, f.rule_id); };
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  out.erase(std::unique(out.begin(), out.end(),
                        [&](const auto& a, const auto& b) { return key(a) == key(b); }),
            out.end());
  return out;
}

std::unique_ptr<Scanner> RuleSetScanner::ForDocument() {
  return std::make_unique<DocumentScanner>(this);
}

base::Result<std::unique_ptr<RuleSetScanner>> NewScannerWithRules(std::string_view rules) {
  auto set = secrets::RuleSet::Parse(rules);
  if (!set) return base::Fail(base::Wrap("loading the secret scanning rules", set.error()));
  // Allow markers are the redactor's business; the engine reports every
  // finding to the caller and keeps none.
  secrets::Options opts{.honour_allow_markers = false, .max_fragment_bytes = 0};
  auto engine = secrets::Engine::New(*set, opts);
  if (!engine) return base::Fail(base::Wrap("loading the secret scanning rules", engine.error()));
  return std::unique_ptr<RuleSetScanner>(new RuleSetScanner(std::move(*engine)));
}

base::Result<std::unique_ptr<RuleSetScanner>> NewRuleSetScanner() {
  return NewScannerWithRules(EmbeddedRules());
}

base::Result<std::shared_ptr<RuleSetScanner>> DefaultScanner() {
  static const base::Result<std::shared_ptr<RuleSetScanner>> shared =
      []() -> base::Result<std::shared_ptr<RuleSetScanner>> {
    auto s = NewRuleSetScanner();
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<RuleSetScanner>(std::move(*s));
  }();
  return shared;
}

}  // namespace qb::materials::redaction
