#include "trace/attribution/edit.h"

#include <array>

#include <unordered_map>

#include "base/small_sha256.h"
#include "trace/attribution/line_diff.h"
#include "trace/state/text.h"

namespace qb::trace::attribution {

std::string Fingerprint(std::string_view line) {
  std::string kept;
  kept.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      if (!state::IsUnicodeSpace(c)) kept += char(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t r = state::DecodeRune(line.substr(i), len);
    if (r == 0xfffd && len == 1) {
      kept += "\xef\xbf\xbd";
    } else if (!state::IsUnicodeSpace(r)) {
      kept.append(line.substr(i, len));
    }
    i += len;
  }
  // Our own SHA-256: a hook that fingerprints a few lines would spend
  // more time loading the crypto library than hashing.
  std::array<uint8_t, 32> md = base::SmallSha256(kept);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    out[size_t(2 * i)] = kHex[md[i] >> 4];
    out[size_t(2 * i + 1)] = kHex[md[i] & 15];
  }
  return out;
}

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

void DropCommon(std::vector<std::string>& added, std::vector<std::string>& removed) {
  std::unordered_map<std::string, int64_t> removed_counts, common;
  for (const auto& fp : removed) ++removed_counts[fp];
  std::vector<std::string> kept_added;
  for (auto& fp : added) {
    auto it = removed_counts.find(fp);
    if (it != removed_counts.end() && it->second > 0) {
      --it->second;
      ++common[fp];
    } else {
      kept_added.push_back(std::move(fp));
    }
  }
  std::vector<std::string> kept_removed;
  for (auto& fp : removed) {
    auto it = common.find(fp);
    if (it != common.end() && it->second > 0)
      --it->second;
    else
      kept_removed.push_back(std::move(fp));
  }
  added = std::move(kept_added);
  removed = std::move(kept_removed);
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

  std::vector<std::string> fingerprints(table.lines.size());
  auto fingerprint = [&](uint32_t sym) -> const std::string& {
    std::string& fp = fingerprints[sym];
    if (fp.empty()) {
      std::string_view line = table.lines[sym];
      if (line.ends_with('\n')) line.remove_suffix(1);
      fp = Fingerprint(line);
    }
    return fp;
  };
  int64_t next = 1;
  for (const Diff& d : diffs) {
    int64_t n = int64_t(d.text.size());
    switch (d.op) {
      case DiffOp::kDelete:
        e.removed_count += n;
        for (uint32_t s : d.text) e.removed.push_back(fingerprint(s));
        break;
      case DiffOp::kEqual:
        next += n;
        break;
      case DiffOp::kInsert:
        if (n == 0) break;
        e.ranges.push_back({next, next + n - 1, ""});
        next += n;
        e.added_count += n;
        for (uint32_t s : d.text) e.added.push_back(fingerprint(s));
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
  DropCommon(e.added, e.removed);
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
