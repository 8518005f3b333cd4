// One change of one file turned into what the AI-line ledger records: the
// inserted lines as ranges of the new content, the counts, and the
// fingerprints of inserted and deleted lines. A fingerprint ignores white
// space, so a re-indented or moved line keeps its identity.
//
//   Edit e = ComputeEdit(before, after);
//   if (e.changed) TRY(store.RecordEdit(sid, path, ToEditRecord(e)));
//   std::string fp = Fingerprint("  int x;");
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "materials/ai/session.h"
#include "trace/agent/records.h"
#include "trace/state/ledger.h"

namespace qb::trace::attribution {

using LineRange = materials::ai::session::LineRange;

// 16 hex digits: the first 8 bytes of the SHA-256 of the line without its
// Unicode white space (an invalid UTF-8 byte counts as U+FFFD).
std::string Fingerprint(std::string_view line);
// The same as the number whose 16 hex digits the fingerprint is: what the
// ledger's line counts key on, without making the text.
uint64_t FingerprintKey(std::string_view line);
// FingerprintKey of each line, into keys[i]; faster per line than one at a
// time. A long list is split between up to `threads` threads (0: the
// processors this process may use); a short one stays on the caller's.
void FingerprintKeys(std::span<const std::string_view> lines, uint64_t* keys, int threads = 0);

// `use(i, FingerprintKey(line(i)))` for each i below n in order, the lines
// fingerprinted a chunk at a time (side by side is faster per line than one
// at a time).
template <class Line, class Use>
void ForEachFingerprintKey(size_t n, const Line& line, const Use& use) {
  constexpr size_t kChunk = 64;
  std::array<std::string_view, kChunk> views;
  std::array<uint64_t, kChunk> keys;
  for (size_t at = 0; at < n; at += kChunk) {
    size_t k = std::min(kChunk, n - at);
    for (size_t i = 0; i < k; ++i) views[i] = line(at + i);
    FingerprintKeys({views.data(), k}, keys.data());
    for (size_t i = 0; i < k; ++i) use(at + i, keys[i]);
  }
}
std::string FingerprintText(uint64_t key);
// Lines of `text`: split after each line feed, the line feed removed, a
// final empty piece dropped ("a\n\n" gives "a" and "").
std::vector<std::string_view> SplitLines(std::string_view text);
std::vector<std::string> FingerprintLines(std::string_view content);

struct Edit {
  bool changed = false;
  std::vector<LineRange> ranges;  // inserted lines of the after-content, merged
  int64_t added_count = 0;        // moved lines included
  int64_t removed_count = 0;
  std::vector<std::string> added;    // without those the change also deleted
  std::vector<std::string> removed;  // without those the change also inserted
};

inline constexpr std::chrono::seconds kDiffTimeout{1};

// Never fails; the line diff stops at `timeout` and gives the rest as one
// deletion and one insertion.
Edit ComputeEdit(std::string_view before, std::string_view after,
                 std::chrono::steady_clock::duration timeout = kDiffTimeout);

state::EditRecord ToEditRecord(const Edit& e);

// The line operations behind ComputeEdit, each holding whole lines.
enum class LineOp { kDelete = -1, kEqual = 0, kInsert = 1 };
std::vector<std::pair<LineOp, std::string>> DiffLines(
    std::string_view before, std::string_view after,
    std::chrono::steady_clock::duration timeout = kDiffTimeout);

// The content before a tool call's replacements, undone last first; none
// when nothing could be undone.
std::optional<std::string> ReverseApplyEdits(std::string_view after,
                                             const std::vector<agent::HookEdit>& edits);

}  // namespace qb::trace::attribution
