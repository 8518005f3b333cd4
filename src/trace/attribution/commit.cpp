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

namespace {

// The two attributions of a blamed range, interned once.
const base::InternedText kAiRange("ai"), kHumanRange("human");

struct FileSplit {
  int64_t ai_added = 0, ai_removed = 0, human_added = 0, human_removed = 0;
  // The blamed lines in runs of one kind, made as the file's line ranges
  // straight away: a copy of a big blame's ranges into the record's form
  // once the file was done cost its fresh pages twice.
  std::vector<LineRange> ranges;
  bool last_ai = false;

  void AddLine(int64_t n, bool ai) {
    if (!ranges.empty() && ranges.back().end == n - 1 && last_ai == ai) {
      ranges.back().end = n;
      return;
    }
    // Field by field: a range built whole on the stack and copied in was
    // read back before its stores had landed, a stall on every line of a
    // blame whose kinds alternate.
    LineRange& r = ranges.emplace_back();
    r.start = r.end = n;
    if (ai)
      r.attribution = kAiRange;
    else
      r.attribution = kHumanRange;
    last_ai = ai;
  }
};

// The matching budget of one computation: per (session, path), a copy of
// the ledger's written or erased lines, made on first use. Lines come file
// by file, so the pool of the last lookup is kept at hand.
class LinePool {
 public:
  using Selector = const std::map<std::string, LineCounts> AILineAttribution::*;
  explicit LinePool(Selector select) : select_(select) {}

  bool Take(const AILineAttribution& ledger, const std::string& path, uint64_t fp) {
    return Pool(ledger, path).TakeKey(fp);
  }

  bool TakeFile(const AILineAttribution& ledger, uint64_t fp, const git::FileLines& file) {
    if (Take(ledger, file.path, fp)) return true;
    return !file.old_path.empty() && Take(ledger, file.old_path, fp);
  }

  bool TakeAny(const std::vector<const AILineAttribution*>& ledgers, uint64_t fp,
               const git::FileLines& file) {
    for (const auto* l : ledgers)
      if (TakeFile(*l, fp, file)) return true;
    return false;
  }

  struct Recent {
    std::string session_id, path;
    LineCounts* pool = nullptr;
    const AILineAttribution* ledger = nullptr;
    const std::string* path_at = nullptr;
  };

  void Prefetch(const AILineAttribution& ledger, const std::string& path, uint64_t fp) {
    Pool(ledger, path).PrefetchKey(fp);
  }

  // The pool itself, for a caller that takes many lines from it: the
  // object stays put for the LinePool's life.
  LineCounts& Of(const AILineAttribution& ledger, const std::string& path) {
    return Pool(ledger, path);
  }

 private:
  LineCounts& Pool(const AILineAttribution& ledger, const std::string& path) {
    // The same ledger and name objects as last time first: the inputs stay
    // put for the pool's life, and comparing the texts of every line's
    // session and path showed in the profile.
    for (Recent& r : recent_)
      if (r.pool && r.ledger == &ledger && r.path_at == &path) return *r.pool;
    for (Recent& r : recent_) {
      if (r.pool && r.path == path && r.session_id == ledger.session_id) {
        r.ledger = &ledger;
        r.path_at = &path;
        return *r.pool;
      }
    }
    auto key = std::make_pair(ledger.session_id, path);
    auto it = pools_.find(key);
    if (it == pools_.end()) {
      const auto& source = ledger.*select_;
      auto found = source.find(path);
      it = pools_.emplace(key, found == source.end() ? LineCounts() : found->second.Clone()).first;
    }
    // A file and its old name: two at hand.
    Recent& slot = recent_[next_];
    next_ ^= 1;
    slot = {std::move(key.first), std::move(key.second), &it->second, &ledger, &path};
    return it->second;
  }

  Selector select_;
  std::map<std::pair<std::string, std::string>, LineCounts> pools_;
  Recent recent_[2];
  int next_ = 0;
};

std::vector<const AILineAttribution*> OtherLedgers(
    const std::string& session_id, const CommitLines& commit,
    const std::map<std::string, AILineAttribution>& ledgers) {
  std::vector<const AILineAttribution*> out;
  for (const auto& id : commit.session_ids) {
    if (id == session_id) continue;
    auto it = ledgers.find(id);
    if (it != ledgers.end()) out.push_back(&it->second);
  }
  return out;
}

std::map<std::string, FileSplit> SplitByPath(
    const std::string& session_id, const AILineAttribution& own,
    const std::map<std::string, AILineAttribution>& ledgers,
    const std::vector<CommitLines>& commits,
    const std::map<std::string, std::vector<git::BlameLine>>& blames) {
  // A blamed path's added lines are counted again from its blame, whose
  // counts replace these: they are skipped (their fingerprints were most of
  // the work) unless a file of another path draws from the same pools, under
  // its own or its old name.
  std::set<std::string_view> shared;
  for (const auto& commit : commits) {
    if (commit.joined) continue;
    for (const auto& file : commit.files) {
      if (blames.contains(file.path)) continue;
      shared.insert(file.path);
      if (!file.old_path.empty()) shared.insert(file.old_path);
    }
  }
  auto recounted = [&](const git::FileLines& file) {
    return blames.contains(file.path) && !shared.contains(file.path) &&
           (file.old_path.empty() || !shared.contains(file.old_path));
  };
  LinePool added(&AILineAttribution::written);
  LinePool removed(&AILineAttribution::erased);
  std::map<std::string, FileSplit> splits;
  for (const auto& commit : commits) {
    if (commit.joined) continue;  // joined commits count at HEAD only
    auto others = OtherLedgers(session_id, commit, ledgers);
    for (const auto& file : commit.files) {
      FileSplit& split = splits[file.path];
      if (!recounted(file)) {
        ForEachFingerprintKey(
            file.added.size(), [&](size_t i) { return std::string_view(file.added[i]); },
            [&](size_t, uint64_t fp) {
              if (added.TakeFile(own, fp, file))
                ++split.ai_added;
              else if (!added.TakeAny(others, fp, file))
                ++split.human_added;
            });
      }
      ForEachFingerprintKey(
          file.removed.size(), [&](size_t i) { return std::string_view(file.removed[i]); },
          [&](size_t, uint64_t fp) {
            if (removed.TakeFile(own, fp, file))
              ++split.ai_removed;
            else if (!removed.TakeAny(others, fp, file))
              ++split.human_removed;
          });
    }
  }
  return splits;
}

LineCounts& JoinedPool(std::map<std::pair<std::string, std::string>, LineCounts>& pools,
                       const std::string& path,
                       const std::map<std::string, std::vector<git::BlameLine>>& blames,
                       const CommitLines& commit) {
  const auto& joined = *commit.joined;
  bool has_path = joined.contains(path);
  auto key = std::make_pair(commit.sha, has_path ? path : std::string());
  auto it = pools.find(key);
  if (it != pools.end()) return it->second;
  LineCounts pool;
  if (has_path) {
    pool.AddAll(joined.at(path));
  } else {
    for (const auto& [p, fps] : joined)
      if (!blames.contains(p)) pool.AddAll(fps);
  }
  return pools.emplace(key, std::move(pool)).first->second;
}

// Lines a thread fingerprints at least, and at a time: below the first a
// worker's start or wake-up costs more than its share of the digests saves; the
// second lets whichever thread is free take the next lines, so that one
// starting late on a busy machine holds up nothing.
constexpr size_t kBlameLinesPerThread = 4096;
constexpr size_t kBlameLinesPerTake = 1024;

// Lines a thread compares commit IDs of at a time.
constexpr size_t kRunScan = 4096;

// Where the blame's runs of one commit start: each line whose commit is
// not the line before's. On `workers` threads for a long blame.
std::vector<uint32_t> RunStarts(const std::vector<git::BlameLine>& blame, size_t workers) {
  auto scan = [&](size_t from, size_t to, std::vector<uint32_t>& into) {
    for (size_t i = from; i < to; ++i)
      if (i == 0 || !blame[i].sha.SameAs(blame[i - 1].sha)) into.push_back(uint32_t(i));
  };
  std::vector<uint32_t> out;
  if (workers <= 1) {
    scan(0, blame.size(), out);
    return out;
  }
  std::vector<std::vector<uint32_t>> found((blame.size() + kRunScan - 1) / kRunScan);
  base::ParallelFor(found.size(), int(workers), [&](size_t c) {
    scan(c * kRunScan, std::min(blame.size(), (c + 1) * kRunScan), found[c]);
  });
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The blamed lines of one file that the computation counts (those of its
// commits, their file of the path present unless the commit was joined),
// with their fingerprints. All are fingerprinted before any is matched:
// the digests are independent, so a long blame's are made on several
// processors, and the matching, which must go in line order, then only
// looks up keys. The lines are kept as runs of one commit, not as a record
// a line: a long blame's lists of lines, texts and runs were megabytes of
// fresh pages, and each page's first touch is a fault of microseconds.
struct BlameKeys {
  struct Run {
    const CommitLines* commit;
    const git::FileLines* file;
    uint32_t first;  // the index of its first line in the blame
    uint32_t at;     // the index of its first line's key
  };
  std::vector<Run> runs;       // one per run of counted lines of one commit
  std::vector<uint64_t> keys;  // per counted line, in the blame's order

  // Where the keys of run `r` end.
  size_t End(size_t r) const { return r + 1 < runs.size() ? runs[r + 1].at : keys.size(); }

  void Fill(const std::string& path, const std::vector<git::BlameLine>& blame,
            const std::map<std::string, const CommitLines*>& by_sha) {
    runs.clear();
    // Blamed lines come in runs of one commit: its record and its file of
    // this path are looked up once a run.
    const size_t workers = base::ThreadsFor(blame.size(), kBlameLinesPerThread);
    const std::vector<uint32_t> starts = RunStarts(blame, workers);
    size_t n = 0;
    for (size_t s = 0; s < starts.size(); ++s) {
      const size_t first = starts[s];
      const size_t end = s + 1 < starts.size() ? starts[s + 1] : blame.size();
      auto at = by_sha.find(blame[first].sha.str());
      const CommitLines* commit = at == by_sha.end() ? nullptr : at->second;
      const git::FileLines* file = commit && !commit->joined ? commit->File(path) : nullptr;
      if (!commit || !(commit->joined || file)) continue;
      runs.push_back({commit, file, uint32_t(first), uint32_t(n)});
      n += end - first;
    }
    keys.resize(n);
    if (n == 0) return;
    // The keys from `at` on, `count` of them, a batch of texts at a time.
    auto take = [&](size_t at, size_t count) {
      constexpr size_t kBatch = 256;
      std::array<std::string_view, kBatch> texts;
      size_t r = size_t(std::upper_bound(runs.begin(), runs.end(), at,
                                         [](size_t k, const Run& run) { return k < run.at; }) -
                        runs.begin()) -
                 1;
      for (size_t done = 0; done < count;) {
        size_t batch = std::min(kBatch, count - done);
        for (size_t i = 0; i < batch; ++i) {
          size_t k = at + done + i;
          while (k >= End(r)) ++r;
          texts[i] = blame[runs[r].first + (k - runs[r].at)].text;
        }
        FingerprintKeys({texts.data(), batch}, keys.data() + at + done, 1);
        done += batch;
      }
    };
    const size_t hashers = base::ThreadsFor(n, kBlameLinesPerThread);
    if (hashers <= 1) return take(0, n);
    // Each take writes its own lines' keys alone, so the result is the
    // one-thread result whatever thread takes which lines.
    size_t takes = (n + kBlameLinesPerTake - 1) / kBlameLinesPerTake;
    base::ParallelFor(takes, int(hashers), [&](size_t t) {
      size_t at = t * kBlameLinesPerTake;
      take(at, std::min(kBlameLinesPerTake, n - at));
    });
  }
};

// Blamed lines a matching thread has at least: below that its wake-up
// costs more than its share of the look-ups saves. More threads than eight
// gained nothing measurable, also on workers kept between loops.
constexpr size_t kBlameLinesPerMatcher = 8192;
constexpr size_t kMaxMatchers = 8;

// The keys one of `count` matchers owns: a line's verdict depends only on
// the pools' counts of its own key and on the earlier lines with that key,
// so matchers of disjoint keys need nothing of each other. The keys are
// split as the pools' tables place them, so each matcher looks up and
// tallies in a stretch of each table of its own: split by their digits,
// every matcher touched nearly every line of the tables and tallies, each
// a transfer from the cache of the core that made them.
struct KeyShare {
  uint32_t of = 0, count = 1;
  bool Owns(uint64_t key) const {
    return uint32_t(((state::KeyCounts::Spread(key) >> 32) * count) >> 32) == of;
  }
};

// A pool that several matchers take from at once: the table itself is only
// read (a take that empties a slot would move other keys' slots), and the
// takes are tallied per slot beside it. A slot holds one key, so only that
// key's matcher writes its tally; nor is any pool copied.
class SharedPool {
 public:
  explicit SharedPool(const state::KeyCounts* keys)
      : keys_(keys), taken_(keys && keys->Slots() ? keys->Slots() : 0) {}
  bool Take(uint64_t key) {
    if (!keys_) return false;
    ptrdiff_t at = keys_->SlotOf(key);
    if (at < 0 || taken_[size_t(at)] >= keys_->CountAt(size_t(at))) return false;
    ++taken_[size_t(at)];
    return true;
  }

 private:
  const state::KeyCounts* keys_;
  std::vector<uint32_t> taken_;
};

// What a blamed line counts as.
enum class Verdict : uint8_t { kNowhere, kAi, kHuman };

// NetAdded with the matching spread over `matchers` threads by key: each
// thread walks every blamed path in ascending order and its lines top to
// bottom as the ordered matching does, deciding the lines of its own keys;
// the counts and ranges are then made in line order from the verdicts.
class KeyedMatching {
 public:
  KeyedMatching(const std::string& session_id, const AILineAttribution& own,
                const std::map<std::string, AILineAttribution>& ledgers,
                const std::map<std::string, std::vector<git::BlameLine>>& blames,
                const std::map<std::string, const CommitLines*>& by_sha)
      : blames_(blames) {
    keyed_.resize(blames.size());
    verdicts_.resize(blames.size());
    std::map<std::pair<std::string, std::string>, SharedPool*> by_name;
    // As LinePool: one pool per (session, path) in the whole computation.
    auto pool_of = [&](const AILineAttribution& ledger, const std::string& path) {
      auto [it, fresh] = by_name.try_emplace({ledger.session_id, path}, nullptr);
      if (fresh) {
        auto found = ledger.written.find(path);
        it->second =
            &pools_.emplace_back(found == ledger.written.end() ? nullptr : &found->second.Keys());
      }
      return it->second;
    };
    std::map<const LineCounts*, SharedPool*> joined_pools;
    size_t p = 0;
    for (const auto& [path, lines] : blames) {
      keyed_[p].Fill(path, lines, by_sha);
      verdicts_[p].assign(keyed_[p].keys.size(), Verdict::kNowhere);
      // The pools each run's lines try, in the order they try them.
      for (const BlameKeys::Run& run : keyed_[p].runs) {
        Chain& chain = chains_.emplace_back();
        if (run.commit->joined) {
          const LineCounts& counts = JoinedPool(joined_counts_, path, blames, *run.commit);
          auto [it, fresh] = joined_pools.try_emplace(&counts, nullptr);
          if (fresh) it->second = &pools_.emplace_back(&counts.Keys());
          chain.pools.push_back(it->second);
          chain.joined = true;
          continue;
        }
        const git::FileLines& file = *run.file;
        auto add_file = [&](const AILineAttribution& ledger) {
          chain.pools.push_back(pool_of(ledger, file.path));
          if (!file.old_path.empty()) chain.pools.push_back(pool_of(ledger, file.old_path));
        };
        add_file(own);
        chain.own = chain.pools.size();
        for (const auto* other : OtherLedgers(session_id, *run.commit, ledgers)) add_file(*other);
      }
      ++p;
    }
  }

  std::map<std::string, FileSplit> Run(size_t matchers) {
    std::map<std::string, FileSplit> out;
    std::vector<FileSplit*> splits;
    for (const auto& entry : blames_) splits.push_back(&out[entry.first]);
    // Room for a range a counted line is made while the matchers run: the
    // first touch of a big blame's fresh ranges (megabytes) cost as much
    // as building them, and it needs nothing of the verdicts.
    base::ParallelFor(matchers + 1, int(matchers + 1), [&](size_t t) {
      if (t > 0) return Match({uint32_t(t - 1), uint32_t(matchers)});
      for (size_t p = 0; p < splits.size(); ++p) splits[p]->ranges.resize(keyed_[p].keys.size());
    });
    // Then the ranges, by slices of each path's counted lines: whether a
    // counted line starts a range depends only on the line before it, so
    // a slice counts its ranges alone and, once the counts before it are
    // summed, writes them into slots of its own.
    std::vector<RangeSlice> slices;
    for (size_t p = 0; p < keyed_.size(); ++p) {
      const size_t n = keyed_[p].keys.size();
      for (size_t at = 0; at < n; at += kRangeSlice)
        slices.push_back({.path = p, .begin = at, .end = std::min(n, at + kRangeSlice)});
    }
    base::ParallelFor(slices.size(), int(matchers), [&](size_t s) { CountRanges(slices[s]); });
    for (size_t s = 0, p = SIZE_MAX, at = 0; s < slices.size(); ++s) {
      RangeSlice& slice = slices[s];
      if (slice.path != p) {
        if (p != SIZE_MAX) splits[p]->ranges.resize(at);
        p = slice.path;
        at = 0;
      }
      slice.first_range = at;
      at += slice.ranges;
      splits[p]->ai_added += slice.ai;
      splits[p]->human_added += slice.human;
      if (s + 1 == slices.size()) splits[p]->ranges.resize(at);
    }
    base::ParallelFor(slices.size(), int(matchers),
                      [&](size_t s) { WriteRanges(slices[s], splits[slices[s].path]->ranges); });
    return out;
  }

 private:
  struct Chain {
    std::vector<SharedPool*> pools;
    size_t own = 0;  // pools below this are the session's own
    bool joined = false;
  };

  // Counted lines of one path, [begin, end), and the ranges that start
  // among them.
  struct RangeSlice {
    size_t path = 0, begin = 0, end = 0;
    size_t first_range = 0, ranges = 0;
    int64_t ai = 0, human = 0;
  };
  static constexpr size_t kRangeSlice = 4096;

  // The blame's line number (from 1) of counted line k, `r` the run it
  // lies in.
  static int64_t LineNumber(const BlameKeys& bk, size_t r, size_t k) {
    return int64_t(bk.runs[r].first + (k - bk.runs[r].at)) + 1;
  }
  // The run counted line k lies in.
  static size_t RunOf(const BlameKeys& bk, size_t k) {
    auto it = std::upper_bound(bk.runs.begin(), bk.runs.end(), k,
                               [](size_t key, const BlameKeys::Run& run) { return key < run.at; });
    return size_t(it - bk.runs.begin()) - 1;
  }
  // Whether counted line k, of run r and counted somewhere, goes on the
  // range of the line before it (as FileSplit::AddLine decides): that line
  // is counted the same way and is the blame's line right above.
  bool Continues(size_t p, size_t r, size_t k) const {
    if (k == 0 || verdicts_[p][k - 1] != verdicts_[p][k]) return false;
    const BlameKeys& bk = keyed_[p];
    if (k != bk.runs[r].at) return true;  // a run's lines follow each other
    const BlameKeys::Run& before = bk.runs[r - 1];
    return before.first + (k - before.at) == bk.runs[r].first;
  }

  void CountRanges(RangeSlice& slice) const {
    const BlameKeys& bk = keyed_[slice.path];
    const std::vector<Verdict>& v = verdicts_[slice.path];
    size_t r = RunOf(bk, slice.begin);
    for (size_t k = slice.begin; k < slice.end; ++k) {
      while (k >= bk.End(r)) ++r;
      if (v[k] == Verdict::kNowhere) continue;
      ++(v[k] == Verdict::kAi ? slice.ai : slice.human);
      slice.ranges += !Continues(slice.path, r, k);
    }
  }

  // The ranges that start in the slice, into their slots; the last may
  // run on into the next slice's lines.
  void WriteRanges(const RangeSlice& slice, std::vector<LineRange>& ranges) const {
    const BlameKeys& bk = keyed_[slice.path];
    const std::vector<Verdict>& v = verdicts_[slice.path];
    const size_t n = v.size();
    size_t r = RunOf(bk, slice.begin);
    LineRange* out = ranges.data() + slice.first_range;
    for (size_t k = slice.begin; k < slice.end; ++k) {
      while (k >= bk.End(r)) ++r;
      if (v[k] == Verdict::kNowhere || Continues(slice.path, r, k)) continue;
      out->start = LineNumber(bk, r, k);
      // The range runs as long as the next line continues it.
      size_t last = k, lr = r;
      for (size_t j = k + 1, jr = r; j < n; ++j) {
        while (j >= bk.End(jr)) ++jr;
        if (!Continues(slice.path, jr, j)) break;
        last = j;
        lr = jr;
      }
      out->end = LineNumber(bk, lr, last);
      if (v[k] == Verdict::kAi)
        out->attribution = kAiRange;
      else
        out->attribution = kHumanRange;
      ++out;
    }
  }

  void Match(KeyShare share) {
    size_t c = 0;
    for (size_t p = 0; p < keyed_.size(); ++p) {
      const BlameKeys& bk = keyed_[p];
      Verdict* out = verdicts_[p].data();
      for (size_t r = 0, k = 0; r < bk.runs.size(); ++r) {
        const Chain& chain = chains_[c++];
        for (const size_t end = bk.End(r); k < end; ++k) {
          const uint64_t fp = bk.keys[k];
          if (!share.Owns(fp)) continue;
          size_t i = 0;
          while (i < chain.pools.size() && !chain.pools[i]->Take(fp)) ++i;
          if (chain.joined)
            out[k] = i == 0 ? Verdict::kHuman : Verdict::kNowhere;
          else
            out[k] = i < chain.own            ? Verdict::kAi
                     : i < chain.pools.size() ? Verdict::kNowhere
                                              : Verdict::kHuman;
        }
      }
    }
  }

  const std::map<std::string, std::vector<git::BlameLine>>& blames_;
  std::vector<BlameKeys> keyed_;
  std::vector<std::vector<Verdict>> verdicts_;
  std::deque<SharedPool> pools_;  // stay put as more are made
  std::vector<Chain> chains_;     // one per run, paths in order
  // The joined commits' pools, made whole before the matching starts.
  std::map<std::pair<std::string, std::string>, LineCounts> joined_counts_;
};

// Whether every ledger carries the session ID it is filed under: pools are
// told apart by session ID, and only then is a session's pool one ledger's.
bool LedgersFiledByID(const std::map<std::string, AILineAttribution>& ledgers) {
  for (const auto& [id, ledger] : ledgers)
    if (ledger.session_id != id) return false;
  return true;
}

std::map<std::string, FileSplit> NetAdded(
    const std::string& session_id, const AILineAttribution& own,
    const std::map<std::string, AILineAttribution>& ledgers,
    const std::vector<CommitLines>& commits,
    const std::map<std::string, std::vector<git::BlameLine>>& blames, int matchers) {
  std::map<std::string, const CommitLines*> by_sha;
  for (const auto& c : commits) by_sha[c.sha] = &c;
  size_t threads = size_t(std::max(matchers, 0));
  if (threads == 0) {
    size_t lines = 0;
    for (const auto& entry : blames) lines += entry.second.size();
    threads = base::ThreadsFor(lines, kBlameLinesPerMatcher, kMaxMatchers);
  }
  if (threads > 1 && LedgersFiledByID(ledgers))
    return KeyedMatching(session_id, own, ledgers, blames, by_sha).Run(threads);
  LinePool pool(&AILineAttribution::written);
  std::map<std::pair<std::string, std::string>, LineCounts> joined_pools;
  const CommitLines* others_of = nullptr;
  std::vector<const AILineAttribution*> others;
  std::map<std::string, FileSplit> out;
  // Reused from file to file: a push blames every file it counts.
  BlameKeys keyed;
  for (const auto& [path, lines] : blames) {  // ascending
    FileSplit& split = out[path];
    keyed.Fill(path, lines, by_sha);
    const size_t n = keyed.keys.size();
    // At most a range a line; pages never written are never touched.
    split.ranges.reserve(n);
    // The pool slots of the lines a few ahead are loaded while this one is
    // matched: a big file's pool is larger than the core's cache, and a
    // lookup mostly waits for memory.
    // A run's own pools are found once, not for every line.
    constexpr size_t kAhead = 16;
    size_t ahead_run = 0;
    LineCounts* ahead_pool = nullptr;
    auto prefetch = [&](size_t k) {  // k only grows
      if (k >= keyed.End(ahead_run) || !ahead_pool) {
        while (k >= keyed.End(ahead_run)) ++ahead_run;
        const BlameKeys::Run& run = keyed.runs[ahead_run];
        ahead_pool = run.commit->joined ? nullptr : &pool.Of(own, run.file->path);
      }
      if (ahead_pool) ahead_pool->PrefetchKey(keyed.keys[k]);
    };
    for (size_t k = 0; k < std::min(kAhead, n); ++k) prefetch(k);
    for (size_t r = 0, k = 0; r < keyed.runs.size(); ++r) {
      const BlameKeys::Run& run = keyed.runs[r];
      const CommitLines& commit = *run.commit;
      const git::FileLines* file = run.file;
      LineCounts* at_path = nullptr;
      LineCounts* at_old = nullptr;
      if (!commit.joined) {
        at_path = &pool.Of(own, file->path);
        if (!file->old_path.empty()) at_old = &pool.Of(own, file->old_path);
      }
      for (const size_t end = keyed.End(r); k < end; ++k) {
        if (k + kAhead < n) prefetch(k + kAhead);
        const uint64_t fp = keyed.keys[k];
        const int64_t line_no = int64_t(run.first + (k - run.at)) + 1;
        if (commit.joined) {
          if (JoinedPool(joined_pools, path, blames, commit).TakeKey(fp)) {
            ++split.human_added;
            split.AddLine(line_no, false);
          }
          continue;
        }
        if (at_path->TakeKey(fp) || (at_old && at_old->TakeKey(fp))) {
          ++split.ai_added;
          split.AddLine(line_no, true);
          continue;
        }
        if (others_of != &commit) {
          others = OtherLedgers(session_id, commit, ledgers);
          others_of = &commit;
        }
        if (!pool.TakeAny(others, fp, *file)) {
          ++split.human_added;
          split.AddLine(line_no, false);
        }
      }
    }
  }
  return out;
}

}  // namespace

void Enrich(const std::string& session_id, const std::map<std::string, AILineAttribution>& ledgers,
            const std::vector<CommitLines>& commits,
            const std::map<std::string, std::vector<git::BlameLine>>& blames, CodeChanges& changes,
            int matchers) {
  AILineAttribution empty;
  empty.session_id = session_id;
  auto own_it = ledgers.find(session_id);
  const AILineAttribution& own = own_it == ledgers.end() ? empty : own_it->second;

  std::map<std::string, FileSplit> splits = SplitByPath(session_id, own, ledgers, commits, blames);
  std::map<std::string, std::vector<LineRange>> blamed;
  for (auto& [path, net] : NetAdded(session_id, own, ledgers, commits, blames, matchers)) {
    FileSplit& split = splits[path];
    split.ai_added = net.ai_added;
    split.human_added = net.human_added;
    blamed[path] = std::move(net.ranges);
  }
  std::map<std::string, std::vector<std::string>> old_names;
  for (const auto& c : commits) {
    for (const auto& f : c.files) {
      if (f.old_path.empty()) continue;
      auto& names = old_names[f.path];
      if (std::find(names.begin(), names.end(), f.old_path) == names.end())
        names.push_back(f.old_path);
    }
  }

  // How many of the files still to come take each blamed path's ranges:
  // the last takes them without a copy.
  std::map<std::string_view, int> takers;
  for (const FileChange& f : changes.files)
    if (blamed.contains(f.path)) ++takers[f.path];

  changes.lines_added = changes.lines_removed = 0;
  changes.ai_lines_added = changes.ai_lines_removed = 0;
  changes.human_lines_added = changes.human_lines_removed = 0;
  for (FileChange& f : changes.files) {
    const std::vector<LineRange>* edited = nullptr;
    if (auto it = own.files.find(f.path); it != own.files.end()) {
      edited = &it->second;
    } else if (auto names = old_names.find(f.path); names != old_names.end()) {
      for (const auto& old : names->second) {
        if (auto o = own.files.find(old); o != own.files.end()) {
          edited = &o->second;
          break;
        }
      }
    }
    auto b = blamed.find(f.path);
    if (!edited) {
      f.attribution = "human";
    } else {
      f.attribution = "ai";
      if (b == blamed.end()) f.line_ranges = *edited;
      f.session_ids = {session_id};
    }
    if (b != blamed.end()) {
      if (--takers[f.path] == 0)
        f.line_ranges = std::move(b->second);
      else
        f.line_ranges = b->second;
    }

    auto legacy_split = [&] {
      int64_t n = 0;
      if (auto it = own.files.find(f.path); it != own.files.end())
        for (const auto& r : it->second) n += r.end - r.start + 1;
      f.ai_lines_added = std::min(f.lines_added, n);
      f.human_lines_added = f.lines_added - f.ai_lines_added;
      f.ai_lines_removed = f.lines_removed;
      f.human_lines_removed = 0;
    };
    auto legacy = own.legacy.find(f.path);
    auto split = splits.find(f.path);
    if (legacy != own.legacy.end() && legacy->second) {
      legacy_split();
    } else if (split != splits.end()) {
      const FileSplit& s = split->second;
      f.ai_lines_added = s.ai_added;
      f.ai_lines_removed = s.ai_removed;
      f.human_lines_added = s.human_added;
      f.human_lines_removed = s.human_removed;
      f.lines_added = s.ai_added + s.human_added;
      f.lines_removed = s.ai_removed + s.human_removed;
    } else if (f.attribution == "human") {
      f.human_lines_added = f.lines_added;
      f.human_lines_removed = f.lines_removed;
    } else {
      legacy_split();
    }
    changes.lines_added += f.lines_added;
    changes.lines_removed += f.lines_removed;
    changes.ai_lines_added += f.ai_lines_added;
    changes.ai_lines_removed += f.ai_lines_removed;
    changes.human_lines_added += f.human_lines_added;
    changes.human_lines_removed += f.human_lines_removed;
  }
}

}  // namespace qb::trace::attribution
