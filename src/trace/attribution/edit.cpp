#include "trace/attribution/edit.h"

#include <array>
#include <cstring>
#include <unordered_map>

#include "base/small_sha256.h"
#include "trace/attribution/line_diff.h"
#include "trace/state/text.h"

namespace qb::trace::attribution {

namespace {

// The line without its white space, in `buf` when it fits (a line rarely
// needs more, and a hook fingerprints thousands), else in `spill`. An
// invalid byte becomes the three bytes of U+FFFD, so the text can grow.
std::string_view KeptText(std::string_view line, char* buf, size_t cap, std::string& spill) {
  char* out = buf;
  if (line.size() * 3 > cap) {
    spill.resize(line.size() * 3);
    out = spill.data();
  }
  size_t n = 0;
  for (size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      out[n] = char(c);
      n += !state::IsUnicodeSpace(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t r = state::DecodeRune(line.substr(i), len);
    if (r == 0xfffd && len == 1) {
      std::memcpy(out + n, "\xef\xbf\xbd", 3);
      n += 3;
    } else if (!state::IsUnicodeSpace(r)) {
      std::memcpy(out + n, line.data() + i, len);
      n += len;
    }
    i += len;
  }
  return {out, n};
}

}  // namespace

uint64_t FingerprintKey(std::string_view line) {
  char buf[768];
  std::string spill;
  // Our own SHA-256: a hook that fingerprints a few lines would spend
  // more time loading the crypto library than hashing.
  std::array<uint8_t, 32> md = base::SmallSha256(KeptText(line, buf, sizeof buf, spill));
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | md[size_t(i)];
  return key;
}

std::string FingerprintText(uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, key >>= 4) out[size_t(i)] = kHex[key & 15];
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

// Each distinct line (line feed included) becomes one symbol, numbered from
// 1 in order of first appearance, before-content first.
struct LineTable {
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<std::string_view> lines{std::string_view()};

  Symbols Encode(std::string_view text) {
    Symbols out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
      std::string_view line = text.substr(pos, end - pos);
      auto [it, inserted] = ids.emplace(line, uint32_t(lines.size()));
      if (inserted) lines.push_back(line);
      out.push_back(it->second);
      pos = end;
    }
    return out;
  }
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
  Symbols a = table.Encode(before);
  Symbols b = table.Encode(after);
  std::vector<Diff> diffs = DiffSymbols(a, b, Deadline::After(timeout));
  CleanupSemantic(diffs);

  // Each distinct line is fingerprinted once, and only if it changed.
  std::vector<uint64_t> fingerprints(table.lines.size());
  std::vector<bool> known(table.lines.size());
  auto fingerprint = [&](uint32_t sym) {
    if (!known[sym]) {
      std::string_view line = table.lines[sym];
      if (line.ends_with('\n')) line.remove_suffix(1);
      fingerprints[sym] = FingerprintKey(line);
      known[sym] = true;
    }
    return fingerprints[sym];
  };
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
  Symbols a = table.Encode(before);
  Symbols b = table.Encode(after);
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
