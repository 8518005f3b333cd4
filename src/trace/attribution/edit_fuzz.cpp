// Fuzzes the edit diff and the undoing of a tool call's replacements under
// a short time limit. The input is split at its first NUL byte into the
// before- and after-content; the rest of the after part, split at further
// NULs, gives replacement pairs. Nothing may crash, the figures of an
// edit must stay consistent, and the bisection's forms must give the same
// operations on the texts' lines as symbols. The search for open lines
// that the before-content no longer holds must find the same lines whether
// or not it is told where the edit wrote. Commit attribution built from
// both contents must give the same figures whether its blamed lines are
// matched on one thread or on several. Every line's fingerprint key, one
// at a time or in a batch, must be the portable digest of the line
// stripped as the definition reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/small_sha256.h"
#include "symdiff/symdiff.h"
#include "trace/attribution/commit.h"
#include "trace/attribution/edit.h"
#include "trace/state/text.h"

namespace {

using symdiff::Symbols;

// Lines numbered in order of first appearance, as the edit diff does.
Symbols LineSymbols(std::string_view text, std::unordered_map<std::string_view, uint32_t>& ids) {
  Symbols out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    out.push_back(ids.try_emplace(line, uint32_t(ids.size())).first->second);
  }
  return out;
}

void CompareForms(std::string_view before, std::string_view after) {
  using namespace symdiff;
  std::unordered_map<std::string_view, uint32_t> ids;
  Symbols a = LineSymbols(before, ids), b = LineSymbols(after, ids);
  // The portable form is quadratic in the worst case and the places of two
  // texts of one repeated line are their product.
  if (a.size() * b.size() > (size_t(1) << 18)) return;
  Deadline none = Deadline::After(std::chrono::hours(1));
  auto want = DiffSymbols(a, b, none, BisectForm::kPortable);
  for (BisectForm form : {BisectForm::kFastest, BisectForm::kPlaces, BisectForm::kGathers})
    if (DiffSymbols(a, b, none, form) != want) std::abort();
}

// The after-content's inserted lines as open lines, with a line that may
// be nowhere, sought with and without the places in the after-content (as
// the next edit's hook does) and in the before-content.
void CompareSearches(std::string_view before, std::string_view after,
                     const qb::trace::attribution::Edit& e) {
  using namespace qb::trace;
  state::OpenLines plain;
  for (const auto& fp : e.added) plain.added.Add(fp);
  plain.added.Add(attribution::Fingerprint("x"));
  state::OpenLines placed = plain;
  for (const auto& r : e.ranges) placed.written_at.emplace_back(r.start, r.end);
  // Places that may overlap, reach past the end or below the first line.
  placed.written_at.emplace_back(int64_t(before.size() % 7) - 2, int64_t(before.size() % 13));
  for (std::string_view content : {after, before})
    if (attribution::ReplacedLines(&placed, content) != attribution::ReplacedLines(&plain, content))
      std::abort();
}

// Two sessions' ledgers from the before-content, a commit, a joined commit
// and a commit outside the computation from the after-content; a line's
// first byte picks its commit, so blames mix them in any pattern.
void CompareMatchings(std::string_view before, std::string_view after) {
  using namespace qb::trace;
  using state::AILineAttribution;
  auto lines = [](std::string_view text) {
    std::vector<std::string> out;
    for (auto l : attribution::SplitLines(text)) out.emplace_back(l);
    return out;
  };
  std::vector<std::string> was = lines(before), now = lines(after);
  std::map<std::string, AILineAttribution> ledgers;
  for (const char* id : {"s", "t"}) ledgers[id].session_id = id;
  std::map<std::string, std::vector<std::string>> joined;
  for (size_t i = 0; i < was.size(); ++i) {
    std::string fp = attribution::Fingerprint(was[i]);
    ledgers[i % 3 == 0 ? "t" : "s"].written[i % 2 ? "a" : "old"].Add(fp);
    if (i % 5 == 0) joined[i % 2 ? "a" : "gone"].push_back(fp);
  }
  std::vector<attribution::CommitLines> commits = {
      {.sha = "c", .session_ids = {"t", "s"}, .files = {{.path = "a", .old_path = "old"}}},
      {.sha = "d", .session_ids = {"s"}, .files = {{.path = "b"}}},
      {.sha = "j", .joined = joined}};
  std::map<std::string, std::vector<git::BlameLine>> blames;
  for (size_t i = 0; i < now.size(); ++i) {
    unsigned char pick = now[i].empty() ? 0 : (unsigned char)now[i][0];
    const char* sha = pick % 4 == 0 ? "c" : pick % 4 == 1 ? "d" : pick % 4 == 2 ? "j" : "x";
    blames[i % 3 == 2 ? "b" : "a"].push_back({sha, now[i]});
  }
  auto run = [&](int matchers) {
    attribution::CodeChanges c{.files = {{.path = "a", .lines_added = 1}, {.path = "b"}}};
    attribution::Enrich("s", ledgers, commits, blames, c, matchers);
    std::vector<int64_t> out = {c.lines_added, c.ai_lines_added, c.human_lines_added};
    for (const auto& f : c.files)
      for (const auto& r : f.line_ranges)
        out.insert(out.end(), {r.start, r.end, int64_t(r.attribution.size())});
    return out;
  };
  if (run(1) != run(3)) std::abort();
}

// The key as the definition reads it: each code point in turn, white
// space left out, a stray byte as U+FFFD, the portable rounds.
uint64_t PlainKey(std::string_view line) {
  std::string kept;
  for (size_t i = 0; i < line.size();) {
    size_t len;
    char32_t r = qb::trace::state::DecodeRune(line.substr(i), len);
    if (r == 0xfffd && len == 1)
      kept += "\xef\xbf\xbd";
    else if (!qb::trace::state::IsUnicodeSpace(r))
      kept.append(line.substr(i, len));
    i += len;
  }
  auto md = base::small_sha256::PortableDigest(kept);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | md[size_t(i)];
  return key;
}

void CompareFingerprints(std::string_view raw, std::string_view before, std::string_view after) {
  using namespace qb::trace::attribution;
  std::vector<std::string_view> lines = SplitLines(before);
  for (auto l : SplitLines(after)) lines.push_back(l);
  lines.push_back(raw);
  std::vector<uint64_t> keys(lines.size());
  FingerprintKeys(lines, keys.data(), 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    uint64_t want = PlainKey(lines[i]);
    if (keys[i] != want || FingerprintKey(lines[i]) != want) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::trace;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  size_t nul = raw.find('\0');
  std::string_view before = raw.substr(0, nul);
  std::string_view after = nul == std::string_view::npos ? "" : raw.substr(nul + 1);
  std::vector<agent::HookEdit> edits;
  if (size_t split = after.find('\0'); split != std::string_view::npos) {
    std::string_view rest = after.substr(split + 1);
    after = after.substr(0, split);
    while (!rest.empty()) {
      size_t a = rest.find('\0');
      std::string_view old_s = rest.substr(0, a);
      rest = a == std::string_view::npos ? "" : rest.substr(a + 1);
      size_t b = rest.find('\0');
      std::string_view new_s = rest.substr(0, b);
      rest = b == std::string_view::npos ? "" : rest.substr(b + 1);
      edits.push_back({std::string(old_s), std::string(new_s)});
    }
  }
  attribution::Edit e = attribution::ComputeEdit(before, after, std::chrono::milliseconds(5));
  int64_t in_ranges = 0;
  for (const auto& r : e.ranges) in_ranges += r.end - r.start + 1;
  if (in_ranges != e.added_count || int64_t(e.added.size()) > e.added_count ||
      int64_t(e.removed.size()) > e.removed_count)
    std::abort();
  (void)attribution::ReverseApplyEdits(after, edits);
  CompareSearches(before, after, e);
  CompareForms(before, after);
  CompareMatchings(before, after);
  CompareFingerprints(raw, before, after);
  return 0;
}
