// What a commit settles of the sessions' open lines: the lines a content
// replaces, an edit without the lines still open, and each committed file's
// settled lines against the ledgers.
#include "trace/attribution/commit.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <set>
#include <string_view>

#include "base/byte_scan.h"
#include "base/tasks.h"

namespace qb::trace::attribution {

using state::AILineAttribution;
using state::LineCounts;
using state::LineSet;
using state::OpenLines;

const git::FileLines* CommitLines::File(const std::string& path) const {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

namespace {

LineCounts CountsOf(std::string_view content) {
  LineCounts c;
  for (auto line : SplitLines(content)) c.AddKey(FingerprintKey(line));
  return c;
}

// An entry of either table form as (path, hash).
template <class Entry>
std::pair<std::string_view, std::string_view> PathAndHash(const Entry& e) {
  if constexpr (requires { e.path; })
    return {e.path, e.hash};
  else
    return {e.first, e.second};
}

// Both tables ascend by path, so one walk pairs their entries.
template <class Before, class After>
std::pair<std::vector<std::string>, std::vector<std::string>> WalkChangedPaths(const Before& before,
                                                                               const After& after) {
  std::vector<std::string> changed, deleted;
  auto i = before.begin();
  auto j = after.begin();
  while (i != before.end() || j != after.end()) {
    if (j == after.end()) {
      deleted.emplace_back(PathAndHash(*i++).first);
      continue;
    }
    if (i == before.end()) {
      changed.emplace_back(PathAndHash(*j++).first);
      continue;
    }
    auto [old_path, old_hash] = PathAndHash(*i);
    auto [new_path, new_hash] = PathAndHash(*j);
    if (old_path < new_path) {
      deleted.emplace_back(old_path);
      ++i;
    } else if (new_path < old_path) {
      changed.emplace_back(new_path);
      ++j;
    } else {
      if (old_hash != new_hash) changed.emplace_back(new_path);
      ++i;
      ++j;
    }
  }
  return {std::move(changed), std::move(deleted)};
}

// Takes each line's fingerprint from `wanted` into `have` while `wanted`
// holds it, fingerprinting a chunk of lines at a time (the last chunk may
// hash a few lines past the point where all are found).
class OpenLineSearch {
 public:
  OpenLineSearch(LineCounts& wanted, LineCounts& have) : wanted_(wanted), have_(have) {}
  bool Done() const { return wanted_.Empty(); }
  void Look(std::string_view line) {
    lines_[n_++] = line;
    if (n_ == kChunk) Flush();
  }
  void Flush() {
    FingerprintKeys({lines_.data(), n_}, keys_.data());
    for (size_t i = 0; i < n_ && !wanted_.Empty(); ++i)
      if (wanted_.TakeKey(keys_[i])) have_.AddKey(keys_[i]);
    n_ = 0;
  }

 private:
  static constexpr size_t kChunk = 64;
  LineCounts& wanted_;
  LineCounts& have_;
  std::array<std::string_view, kChunk> lines_;
  std::array<uint64_t, kChunk> keys_;
  size_t n_ = 0;
};

// Where every kStep-th line of a text's first `upto` lines starts, found
// sixteen bytes at a time: enough to reach any of them with a few
// searches, without a view of each line of a big file, nor a look past the
// lines asked for.
class SparseLineIndex {
 public:
  SparseLineIndex(std::string_view text, size_t upto) : text_(text) {
    starts_.push_back(0);
    size_t feeds = 0;
    if (upto > 0)
      base::ForEachByte(text, '\n', [&](size_t p) {
        if (++feeds % kStep == 0) starts_.push_back(p + 1);
        return feeds < upto;
      });
    lines_ = feeds >= upto ? upto : feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
  }
  // The lines known to be there: `upto`, or all (as SplitLines counts
  // them) when the text has fewer.
  size_t Lines() const { return lines_; }
  // Where line `i` (from 0, below Lines()) starts.
  size_t LineStart(size_t i) const {
    size_t pos = starts_[i / kStep];
    for (size_t k = i % kStep; k > 0; --k) pos = text_.find('\n', pos) + 1;
    return pos;
  }

 private:
  static constexpr size_t kStep = 64;
  std::string_view text_;
  std::vector<size_t> starts_;
  size_t lines_ = 0;
};

}  // namespace

LineSet ReplacedLines(const OpenLines* open, std::string_view content) {
  if (!open || open->added.Empty()) return {};
  // Only open lines can be missing, so the content's lines are counted up
  // to their open counts and the search ends once every open line is found:
  // counting every line of a big file cost an edit hook more than its diff.
  // Each line is counted once, so the order the lines are looked at in
  // changes nothing but how soon the search ends.
  LineCounts wanted = open->added.Clone(), have;
  OpenLineSearch search(wanted, have);
  if (open->written_at.empty()) {
    size_t pos = 0;
    while (pos < content.size() && !search.Done()) {
      size_t nl = content.find('\n', pos);
      if (nl == std::string_view::npos) nl = content.size();
      search.Look(content.substr(pos, nl - pos));
      pos = nl + 1;
    }
    search.Flush();
    LineSet out;
    open->added.MissingInto(&have, out.added_keys, out.added);
    return out;
  }
  // The lines the latest edits wrote first, newest first: an assistant's
  // lines mostly stay where it put them, and an edit near the end of a big
  // file found them only after hashing every line before. The places are
  // looked at no more often than the content has lines, however many
  // edits overlap.
  int64_t last_place = 0;
  for (const auto& [first, last] : open->written_at) last_place = std::max(last_place, last);
  SparseLineIndex index(content, size_t(last_place));
  const int64_t count = int64_t(index.Lines());
  std::vector<bool> looked(index.Lines());
  size_t budget = index.Lines();
  for (auto it = open->written_at.rbegin(); it != open->written_at.rend(); ++it) {
    int64_t first = std::max<int64_t>(it->first, 1), last = std::min(it->second, count);
    if (first > last) continue;
    size_t pos = index.LineStart(size_t(first - 1));
    for (int64_t l = first; l <= last && budget > 0 && !search.Done(); ++l, --budget) {
      size_t nl = content.find('\n', pos);
      if (nl == std::string_view::npos) nl = content.size();
      size_t i = size_t(l - 1);
      if (!looked[i]) {
        looked[i] = true;
        search.Look(content.substr(pos, nl - pos));
      }
      pos = nl + 1;
    }
    if (budget == 0 || search.Done()) break;
  }
  search.Flush();
  size_t pos = 0;
  for (size_t i = 0; pos < content.size() && !search.Done(); ++i) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    if (i >= looked.size() || !looked[i]) search.Look(content.substr(pos, nl - pos));
    pos = nl + 1;
  }
  search.Flush();
  LineSet out;
  open->added.MissingInto(&have, out.added_keys, out.added);
  return out;
}

Edit DropOpen(const OpenLines* open, Edit edit) {
  if (!open) return edit;
  auto filter = [](std::vector<std::string>& list, LineCounts pool) {
    std::vector<std::string> kept;
    int64_t dropped = 0;
    for (auto& fp : list) {
      if (pool.Take(fp))
        ++dropped;
      else
        kept.push_back(std::move(fp));
    }
    list = std::move(kept);
    return dropped;
  };
  edit.added_count -= filter(edit.added, open->added.Clone());
  edit.removed_count -= filter(edit.removed, open->removed.Clone());
  return edit;
}

Edit WithRenewedLastLine(std::string_view before, std::string_view after, Edit edit) {
  if (!edit.changed || before.empty() || before.back() == '\n') return edit;
  size_t start = before.rfind('\n');
  start = start == std::string_view::npos ? 0 : start + 1;
  const std::string_view last = before.substr(start);
  // The same line of `after`, by number, holding the same text and a newline.
  size_t line = size_t(std::count(before.begin(), before.end(), '\n'));
  size_t at = 0;
  for (size_t n = 0; n < line; ++n) {
    at = after.find('\n', at);
    if (at == std::string_view::npos) return edit;
    ++at;
  }
  if (after.substr(at, last.size()) != last || after.substr(at + last.size(), 1) != "\n")
    return edit;
  std::string fp = Fingerprint(last);
  // Already there when the edit inserted and deleted other lines of that text.
  if (std::find(edit.added.begin(), edit.added.end(), fp) != edit.added.end()) return edit;
  edit.added.push_back(fp);
  edit.removed.push_back(std::move(fp));
  return edit;
}

Edit DropOthers(const LineSet& others, std::string_view after, Edit edit) {
  if (others.IsEmpty() || !edit.changed) return edit;
  LineCounts added_pool, removed_pool, taken;
  added_pool.AddAll(others.AddedTexts());
  removed_pool.AddAll(others.RemovedTexts());
  auto filter = [](std::vector<std::string>& list, LineCounts& pool, LineCounts* took) {
    std::vector<std::string> kept;
    int64_t dropped = 0;
    for (auto& fp : list) {
      if (pool.Take(fp)) {
        ++dropped;
        if (took) took->Add(fp);
      } else {
        kept.push_back(std::move(fp));
      }
    }
    list = std::move(kept);
    return dropped;
  };
  edit.added_count =
      std::max<int64_t>(0, edit.added_count - filter(edit.added, added_pool, &taken));
  edit.removed_count =
      std::max<int64_t>(0, edit.removed_count - filter(edit.removed, removed_pool, nullptr));
  if (!taken.Empty()) {
    // Each taken line leaves the range that holds it, once per taking.
    const std::vector<std::string_view> lines = SplitLines(after);
    std::vector<LineRange> kept;
    for (const LineRange& r : edit.ranges) {
      LineRange run = r;
      run.start = 0;
      for (int64_t n = r.start; n <= r.end; ++n) {
        bool drop = n >= 1 && size_t(n) <= lines.size() && taken.Take(Fingerprint(lines[n - 1]));
        if (drop) {
          if (run.start) kept.push_back(run);
          run.start = 0;
        } else {
          if (!run.start) run.start = n;
          run.end = n;
        }
      }
      if (run.start) kept.push_back(run);
    }
    edit.ranges = std::move(kept);
  }
  if (edit.added_count == 0 && edit.removed_count == 0 && edit.ranges.empty()) edit.changed = false;
  return edit;
}

std::vector<git::ReflogEntry> OwnCommits(const std::string& before, const std::string& after,
                                         const std::vector<git::ReflogEntry>& entries) {
  if (entries.empty()) return {};
  if (entries.back().new_sha != after) return {};
  const std::string& first_old = entries.front().old_sha;
  bool null_id = !first_old.empty() && first_old.find_first_not_of('0') == std::string::npos;
  if (first_old != before && !(before.empty() && null_id)) return {};
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].old_sha != entries[i - 1].new_sha) return {};
  std::vector<git::ReflogEntry> out;
  for (const auto& e : entries) {
    for (std::string_view prefix : {"commit: ", "commit (amend): ", "commit (initial): "}) {
      if (e.message.starts_with(prefix)) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> ChangedPaths(
    const std::map<std::string, std::string>& before,
    const std::map<std::string, std::string>& after) {
  return WalkChangedPaths(before, after);
}

std::pair<std::vector<std::string>, std::vector<std::string>> ChangedListedPaths(
    const std::vector<std::pair<std::string_view, std::string_view>>& before,
    const std::vector<git::CachedHashView>& after) {
  return WalkChangedPaths(before, after);
}

LineSet SettleCommit(const OpenLines* open, std::string_view worktree, bool clean,
                     const git::FileLines& file_lines) {
  if (!open) return {};
  LineCounts a = open->added.Clone();
  LineCounts r = open->removed.Clone();
  // Kept as keys: a text each was an allocation a settled line, and with
  // the list's growth most of the cost of settling a big commit.
  LineSet out;
  out.added_keys.reserve(std::min(a.Len(), file_lines.added.size()));
  out.removed_keys.reserve(std::min(r.Len(), file_lines.removed.size()));
  ForEachFingerprintKey(
      file_lines.added.size(), [&](size_t i) { return std::string_view(file_lines.added[i]); },
      [&](size_t, uint64_t fp) {
        if (a.TakeKey(fp)) out.added_keys.push_back(fp);
      });
  ForEachFingerprintKey(
      file_lines.removed.size(), [&](size_t i) { return std::string_view(file_lines.removed[i]); },
      [&](size_t, uint64_t fp) {
        if (r.TakeKey(fp)) out.removed_keys.push_back(fp);
      });
  if (clean) {
    a.MissingInto(nullptr, out.added_keys, out.added);
    r.MissingInto(nullptr, out.removed_keys, out.removed);
  } else {
    LineCounts have = CountsOf(worktree);
    a.MissingInto(&have, out.added_keys, out.added);
  }
  return out;
}

std::vector<LineSet> SettleFiles(const std::vector<SettleFile>& files) {
  std::vector<LineSet> out(files.size());
  auto settle = [&](size_t i) {
    const SettleFile& f = files[i];
    static const git::FileLines kNone;
    out[i] = SettleCommit(f.open, f.worktree, f.clean, f.file_lines ? *f.file_lines : kNone);
  };
  // Lines a thread should have at least: a worker's start (the process's
  // first loop) or wake-up costs about as much as fingerprinting a few
  // hundred lines.
  constexpr size_t kLinesPerThread = 2048;
  size_t lines = 0;
  for (const SettleFile& f : files) {
    if (!f.open) continue;
    if (f.file_lines) lines += f.file_lines->added.size() + f.file_lines->removed.size();
    // A dirty file's content is counted whole; about forty bytes a line.
    if (!f.clean) lines += f.worktree.size() / 40;
  }
  size_t threads = base::ThreadsFor(lines, kLinesPerThread, files.size());
  // Each file's answer is its own slot: the same answers in the same order
  // whatever thread settles which file.
  base::ParallelFor(files.size(), int(threads), settle);
  return out;
}

void FilterGenerated(CodeChanges& changes,
                     const std::function<bool(const std::string&)>& is_generated) {
  if (!is_generated) return;
  std::vector<FileChange> kept;
  for (auto& f : changes.files) {
    if (!is_generated(f.path)) {
      kept.push_back(std::move(f));
      continue;
    }
    changes.lines_added -= f.lines_added;
    changes.lines_removed -= f.lines_removed;
    if (f.status == "created")
      --changes.files_created;
    else if (f.status == "deleted")
      --changes.files_deleted;
    else
      --changes.files_modified;
  }
  changes.files = std::move(kept);
}

}  // namespace qb::trace::attribution
