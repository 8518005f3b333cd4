#include "trace/attribution/edit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "base/byte_scan.h"
#include "base/hash.h"
#include "base/line_keys.h"
#include "base/small_sha256.h"
#include "base/tasks.h"
#include "symdiff/symdiff.h"
#include "trace/state/text.h"

namespace qb::trace::attribution {

using symdiff::Deadline;
using symdiff::Diff;
using symdiff::DiffOp;
using symdiff::Symbols;

uint64_t FingerprintKey(std::string_view line) { return base::StrippedLineKey(line); }

namespace {

// Lines a thread takes at least: below this a worker's start or wake-up
// costs more than its share of the digests saves.
constexpr size_t kLinesPerThread = 4096;
// Lines taken at a time by whichever thread is free: a thread that starts
// late, as on a busy machine, leaves its share to the others instead of
// holding up the whole list.
constexpr size_t kLinesPerTake = 1024;

}  // namespace

void FingerprintKeys(std::span<const std::string_view> lines, uint64_t* keys, int threads) {
  if (lines.size() < 2 * kLinesPerThread) return base::StrippedLineKeys(lines, keys);
  if (threads <= 0) threads = base::UsableProcessors();
  size_t workers = std::min(size_t(threads), lines.size() / kLinesPerThread);
  if (workers <= 1) return base::StrippedLineKeys(lines, keys);
  // Each take writes the keys of its own lines only, so the result is the
  // one-thread result whatever thread takes which lines.
  size_t takes = (lines.size() + kLinesPerTake - 1) / kLinesPerTake;
  base::ParallelFor(takes, int(workers), [&](size_t t) {
    size_t at = t * kLinesPerTake, n = std::min(kLinesPerTake, lines.size() - at);
    base::StrippedLineKeys(lines.subspan(at, n), keys + at);
  });
}

std::string FingerprintText(uint64_t key) {
  std::string out(16, '0');
  base::WriteHex16(key, out.data());
  return out;
}

std::string Fingerprint(std::string_view line) { return FingerprintText(FingerprintKey(line)); }

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> FingerprintLines(std::string_view content) {
  std::vector<std::string> out;
  for (auto line : SplitLines(content)) out.push_back(Fingerprint(line));
  return out;
}

namespace {

// The length of the texts' common beginning, at most `limit`; memcmp by
// blocks first, as a big file's edit leaves most of it alone.
size_t CommonHead(std::string_view a, std::string_view b, size_t limit) {
  constexpr size_t kBlock = 4096;
  size_t i = 0;
  while (i + kBlock <= limit && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// The length of the texts' common ending, at most `limit`.
size_t CommonTail(std::string_view a, std::string_view b, size_t limit) {
  constexpr size_t kBlock = 4096;
  size_t n = 0;
  while (n + kBlock <= limit && std::memcmp(a.data() + a.size() - n - kBlock,
                                            b.data() + b.size() - n - kBlock, kBlock) == 0)
    n += kBlock;
  while (n < limit && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

// The text's line feeds: a big file's edit counts its whole content twice.
size_t CountLines(std::string_view text) { return base::CountByte(text, '\n'); }

// A hash of a line for the symbol table, inlined: the library's hash is a
// call per line, and a big file's edit interns every line. It decides only
// where a line sits in the table, never its symbol.
inline uint64_t LineHash(std::string_view s) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  auto load8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
  };
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = n * kMul;
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8) h = mix(h, load8(p));
    // The last eight bytes, overlapping those already mixed.
    return mix(h, load8(s.data() + s.size() - 8));
  }
  uint64_t w = 0;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = uint64_t(hi) << 32 | lo;
  } else if (n > 0) {
    w = uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 | uint8_t(p[n - 1]);
  }
  return mix(h, w);
}

// Each distinct line (line feed included) becomes one symbol, numbered from
// 1 in order of first appearance, before-content first. The numbers are
// part of the result: the semantic clean-up reads symbols as characters.
class LineTable {
 public:
  std::vector<std::string_view> lines{std::string_view()};

  // Both texts' symbols. The after-content's lines that lie in the texts'
  // common head or tail are the before-content's own lines, so they take
  // its symbols without a look-up (they bring no new symbol either): an
  // edit of a big file hashes its lines once instead of twice.
  std::pair<Symbols, Symbols> Encode(std::string_view before, std::string_view after) {
    size_t before_lines = CountLines(before) + 1;
    Reserve(before_lines);
    lines.reserve(before_lines + 1);
    hashes_.reserve(before_lines + 1);
    Symbols a = Encode(before, 0, before.size(), before_lines);
    // The head: whole lines that both texts begin with.
    size_t limit = std::min(before.size(), after.size());
    size_t head = CommonHead(before, after, limit);
    size_t head_end = after.substr(0, head).rfind('\n');
    head_end = head_end == std::string_view::npos ? 0 : head_end + 1;
    // The tail: from the first place in the common ending (not reaching into
    // the head) where a line starts in both texts.
    size_t tail = CommonTail(before, after, limit - head_end);
    size_t at = after.size() - tail, bt = before.size() - tail;
    auto line_start = [](std::string_view t, size_t i) { return i == 0 || t[i - 1] == '\n'; };
    while (at < after.size() && !(line_start(after, at) && line_start(before, bt))) ++at, ++bt;
    size_t head_lines = CountLines(after.substr(0, head_end));
    size_t tail_lines = 0;
    if (at < after.size())
      tail_lines = CountLines(after.substr(at)) + (after.back() == '\n' ? 0 : 1);
    Symbols middle = Encode(after, head_end, at);
    Symbols b;
    b.reserve(head_lines + middle.size() + tail_lines);
    b.insert(b.end(), a.begin(), a.begin() + ptrdiff_t(head_lines));
    b.insert(b.end(), middle.begin(), middle.end());
    b.insert(b.end(), a.end() - ptrdiff_t(tail_lines), a.end());
    return {std::move(a), std::move(b)};
  }

 private:
  Symbols Encode(std::string_view text, size_t pos, size_t end, size_t expected = 0) {
    Symbols out;
    out.reserve(expected);
    while (pos < end) {
      size_t nl = text.find('\n', pos);
      size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
      out.push_back(Intern(text.substr(pos, stop - pos)));
      pos = stop;
    }
    return out;
  }

  void Reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap <= slots_.size()) return;
    slots_.assign(cap, 0);
    for (uint32_t s = 1; s < lines.size(); ++s) Place(s);
  }

  void Place(uint32_t sym) {
    size_t mask = slots_.size() - 1;
    for (size_t i = hashes_[sym] & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = sym;
        return;
      }
    }
  }

  // An open-addressed table of symbols kept at most half full.
  uint32_t Intern(std::string_view line) {
    if (2 * lines.size() >= slots_.size()) Reserve(lines.size() + 1);
    uint64_t h = LineHash(line);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == 0) {
        s = uint32_t(lines.size());
        slots_[i] = s;
        lines.push_back(line);
        hashes_.push_back(uint32_t(h));
        return s;
      }
      if (hashes_[s] == uint32_t(h) && lines[s] == line) return s;
    }
  }

  std::vector<uint32_t> slots_;
  // The low half of each symbol's hash: all a place in the table takes.
  std::vector<uint32_t> hashes_{0};
};

// Drops, in order, the added lines that the change also removed and as
// many of the removed ones: a moved line is neither written nor erased.
void DropCommon(std::vector<uint64_t>& added, std::vector<uint64_t>& removed) {
  state::KeyCounts removed_counts, common;
  for (uint64_t fp : removed) removed_counts.Add(fp);
  std::erase_if(added, [&](uint64_t fp) {
    if (!removed_counts.Take(fp)) return false;
    common.Add(fp);
    return true;
  });
  std::erase_if(removed, [&](uint64_t fp) { return common.Take(fp); });
}

}  // namespace

Edit ComputeEdit(std::string_view before, std::string_view after,
                 std::chrono::steady_clock::duration timeout) {
  Edit e;
  if (before == after) return e;
  e.changed = true;
  LineTable table;
  auto [a, b] = table.Encode(before, after);
  std::vector<Diff> diffs = DiffSymbols(a, b, Deadline::After(timeout));
  CleanupSemantic(diffs);

  // Each distinct line is fingerprinted once, and only if it changed.
  // Left unset but for the changed lines: a big file's small edit would
  // otherwise write a word for each of its lines.
  auto fingerprints = std::make_unique_for_overwrite<uint64_t[]>(table.lines.size());
  {
    std::vector<bool> known(table.lines.size());
    std::vector<uint32_t> symbols;
    std::vector<std::string_view> texts;
    for (const Diff& d : diffs) {
      if (d.op == DiffOp::kEqual) continue;
      for (uint32_t s : d.text) {
        if (known[s]) continue;
        known[s] = true;
        std::string_view line = table.lines[s];
        if (line.ends_with('\n')) line.remove_suffix(1);
        symbols.push_back(s);
        texts.push_back(line);
      }
    }
    std::vector<uint64_t> keys(texts.size());
    FingerprintKeys(texts, keys.data());
    for (size_t i = 0; i < symbols.size(); ++i) fingerprints[symbols[i]] = keys[i];
  }
  auto fingerprint = [&](uint32_t sym) { return fingerprints[sym]; };
  std::vector<uint64_t> added, removed;
  int64_t next = 1;
  for (const Diff& d : diffs) {
    int64_t n = int64_t(d.text.size());
    switch (d.op) {
      case DiffOp::kDelete:
        e.removed_count += n;
        for (uint32_t s : d.text) removed.push_back(fingerprint(s));
        break;
      case DiffOp::kEqual:
        next += n;
        break;
      case DiffOp::kInsert:
        if (n == 0) break;
        e.ranges.push_back({next, next + n - 1, ""});
        next += n;
        e.added_count += n;
        for (uint32_t s : d.text) added.push_back(fingerprint(s));
        break;
    }
  }
  if (e.ranges.size() > 1) {
    std::vector<LineRange> merged{e.ranges.front()};
    for (size_t i = 1; i < e.ranges.size(); ++i) {
      LineRange& last = merged.back();
      if (e.ranges[i].start <= last.end + 1)
        last.end = std::max(last.end, e.ranges[i].end);
      else
        merged.push_back(e.ranges[i]);
    }
    e.ranges = std::move(merged);
  }
  DropCommon(added, removed);
  e.added.reserve(added.size());
  for (uint64_t fp : added) e.added.push_back(FingerprintText(fp));
  e.removed.reserve(removed.size());
  for (uint64_t fp : removed) e.removed.push_back(FingerprintText(fp));
  return e;
}

std::vector<std::pair<LineOp, std::string>> DiffLines(std::string_view before,
                                                      std::string_view after,
                                                      std::chrono::steady_clock::duration timeout) {
  LineTable table;
  auto [a, b] = table.Encode(before, after);
  std::vector<Diff> diffs = DiffSymbols(a, b, Deadline::After(timeout));
  CleanupSemantic(diffs);
  std::vector<std::pair<LineOp, std::string>> out;
  for (const Diff& d : diffs) {
    std::string text;
    for (uint32_t s : d.text) text += table.lines[s];
    out.emplace_back(LineOp(int(d.op)), std::move(text));
  }
  return out;
}

state::EditRecord ToEditRecord(const Edit& e) {
  return {e.ranges, {e.added, e.removed}, e.added_count, e.removed_count};
}

std::optional<std::string> ReverseApplyEdits(std::string_view after,
                                             const std::vector<agent::HookEdit>& edits) {
  if (edits.empty()) return std::nullopt;
  std::string text(after);
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    if (it->new_string.empty()) continue;
    size_t at = text.find(it->new_string);
    if (at == std::string::npos) continue;
    text.replace(at, it->new_string.size(), it->old_string);
  }
  if (text == after) return std::nullopt;
  return text;
}

}  // namespace qb::trace::attribution
