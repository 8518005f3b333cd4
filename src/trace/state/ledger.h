// The AI-line ledger of a session: an append-only JSON Lines file of what
// the assistant wrote and erased per file, what stopped counting as its open
// work, and what commits took up. Its meaning is the replay of every entry
// into an AILineAttribution.
//
//   TRY(store.RecordEdit(sid, "src/a.cc", {.ranges = e.ranges, .lines = {e.added, e.removed}}));
//   AILineAttribution a = store.LoadAILineAttribution(sid);   // never fails
//   if (a.pending.contains("src/a.cc")) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "materials/ai/session.h"

namespace qb::trace::state {

using LineRange = materials::ai::session::LineRange;

// Counts of 64-bit keys in one flat table (linear probing, deletion by
// shifting back): a node per key made replay spend its time allocating.
class KeyCounts {
 public:
  void Add(uint64_t key);
  // Add of each key, the table grown once for all.
  void AddAll(const uint64_t* keys, size_t n);
  bool Take(uint64_t key);
  size_t Count(uint64_t key) const;
  // Room for `keys` keys in all without growing.
  void Reserve(size_t keys);
  // Starts loading the key's slot: a lookup in a big table mostly waits
  // for memory, and a batch of keys known ahead can wait side by side.
  void Prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(key)]);
  }
  size_t Size() const { return used_; }
  // The slot that holds the key (-1: none) and a slot's count, for a
  // reader that keeps its own tally beside a table it does not change.
  ptrdiff_t SlotOf(uint64_t key) const { return Find(key); }
  size_t Slots() const { return slots_.size(); }
  uint64_t CountAt(size_t slot) const { return slots_[slot].count; }
  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_)
      if (s.count) f(s.key, size_t(s.count));
  }
  // The key scrambled as the table places it: a key's home slot is the top
  // bits of this, so keys split by its top bits lie in contiguous stretches
  // of every table, whatever its size. Threads that each take one such
  // share of the keys then each touch a stretch of their own.
  static uint64_t Spread(uint64_t key) { return key * 0x9e3779b97f4a7c15ull; }

 private:
  struct Slot {
    uint64_t key = 0;
    uint64_t count = 0;  // 0: empty
  };
  size_t Home(uint64_t key) const { return size_t(Spread(key) >> shift_); }
  ptrdiff_t Find(uint64_t key) const;
  // Add without growing: the table has room.
  void AddInRoom(uint64_t key);
  void Grow();
  void Resize(size_t size);
  std::vector<Slot> slots_;
  size_t used_ = 0;
  unsigned shift_ = 63;  // 64 less the bits of the table's size
};

// A multiset of texts; a count never stays at zero. Fingerprints (16
// lower-case hex digits) are kept as 64-bit keys: replay puts every line a
// session ever wrote into these, and hashing and comparing texts was most
// of its time. Any other text is kept as it is.
class LineCounts {
 public:
  void Add(std::string_view text);
  template <class Range>
  void AddAll(const Range& texts) {
    for (const auto& t : texts) Add(t);
  }
  // Lowers the text's count by one when it is there.
  bool Take(std::string_view text);
  // Add and Take of the text of the key's 16 lower-case hex digits.
  void AddKey(uint64_t key) {
    hex_.Add(key);
    ++total_;
  }
  void AddKeys(const uint64_t* keys, size_t n) {
    hex_.AddAll(keys, n);
    total_ += n;
  }
  bool TakeKey(uint64_t key) {
    if (!hex_.Take(key)) return false;
    --total_;
    return true;
  }
  // Room for `keys` more keys; changes no count.
  void ReserveKeys(size_t keys) { hex_.Reserve(hex_.Size() + keys); }
  void PrefetchKey(uint64_t key) const { hex_.Prefetch(key); }
  // The table of keys (texts that are no key are not in it).
  const KeyCounts& Keys() const { return hex_; }
  size_t Len() const { return total_; }
  bool Empty() const { return total_ == 0; }
  size_t Count(std::string_view text) const;
  LineCounts Clone() const { return *this; }
  // Texts whose count here exceeds that in `other`, each repeated by the
  // excess, sorted by bytes; null `other` counts zero for all.
  std::vector<std::string> Missing(const LineCounts* other) const;
  // Missing(other) appended to `keys` (the fingerprints, ascending) and
  // `texts` (any other text, sorted by bytes).
  void MissingInto(const LineCounts* other, std::vector<uint64_t>& keys,
                   std::vector<std::string>& texts) const;

 private:
  KeyCounts hex_;
  std::unordered_map<std::string, size_t> other_;
  size_t total_ = 0;
};

// Two lists of line fingerprints or other texts. Fingerprints made here
// may be kept as their keys: each as a text of sixteen hex digits is an
// allocation of its own, and a commit settles thousands. A list read from
// a ledger holds texts only.
struct LineSet {
  std::vector<std::string> added;      // "added", omitted when empty (with added_keys)
  std::vector<std::string> removed;    // "removed", omitted when empty (with removed_keys)
  std::vector<uint64_t> added_keys;    // in "added" after the texts, as their hex digits
  std::vector<uint64_t> removed_keys;  // the same in "removed"
  bool IsEmpty() const {
    return added.empty() && removed.empty() && added_keys.empty() && removed_keys.empty();
  }
  // Each list whole as it is written: the texts, then the keys' texts.
  std::vector<std::string> AddedTexts() const;
  std::vector<std::string> RemovedTexts() const;
  bool operator==(const LineSet&) const = default;
};

struct OpenLines {
  LineCounts added;
  LineCounts removed;
  // Where the file's latest edits wrote (first and last line of each
  // range, newest last; the one-file replay alone fills it): a search for
  // the open lines looks there first, as the file usually still holds them
  // there. Only a hint: any lines may sit anywhere.
  std::vector<std::pair<int64_t, int64_t>> written_at;
  bool Empty() const { return added.Empty() && removed.Empty(); }
};

struct LineTotals {
  int64_t added = 0;
  int64_t removed = 0;
};

struct PendingEdit {
  base::TimePoint at;
  int64_t seq = 0;
};

struct EditRecord {
  std::vector<LineRange> ranges;
  LineSet lines;
  int64_t added_count = 0;
  int64_t removed_count = 0;
};

// One replayed ledger, owned by the caller.
struct AILineAttribution {
  std::string session_id;
  std::map<std::string, std::vector<LineRange>> files;
  std::map<std::string, PendingEdit> pending;
  std::map<std::string, LineCounts> written;
  std::map<std::string, LineCounts> erased;
  std::map<std::string, OpenLines> open;
  std::map<std::string, bool> legacy;
  std::map<std::string, LineTotals> generated;

  // Generated totals over the files `exclude` does not flag (all without it).
  LineTotals GeneratedLines(const std::function<bool(const std::string&)>& exclude = {}) const;
};

// One ledger line; the three kinds are told apart by consumed_by, then by
// the presence of settled.
struct LedgerEntry {
  std::string session_id;
  std::string file;
  std::vector<LineRange> ranges;
  bool has_ranges = false;  // false writes "ranges":null
  std::string recorded_at;
  std::string consumed_by;
  int64_t consumed_seq = 0;
  bool has_lines = false;
  LineSet lines;
  int64_t lines_added = 0;
  int64_t lines_removed = 0;
  bool has_settled = false;
  LineSet settled;
};

// The entry's line, newline included.
std::string EncodeLedgerEntry(const LedgerEntry& e);
// One line (without its newline); fails on anything but a valid entry.
base::Result<LedgerEntry> DecodeLedgerEntry(std::string_view line);

// Replays ledger bytes. A line that does not decode is skipped without a
// sequence number: the ledger is only appended to, and stopping there would
// hide every later entry of every writer for good.
AILineAttribution ReplayLedger(std::string_view session_id, std::string_view bytes);
// ReplayLedger(...) with only the entries of `files` applied: every table
// of the record holds those files alone, as the whole replay gives them
// (sequence numbers and the session ID count every line). What the commit
// hooks need of a long session's ledger is a few files' pending edits.
AILineAttribution ReplayLedgerFiles(std::string_view session_id, std::string_view bytes,
                                    const std::vector<std::string>& files);
// ReplayLedger(...) without the open lines and pending edits (both left
// empty): all that attributing committed lines asks of a ledger. The open
// work was most of a long session's replay, and no push looks at it.
AILineAttribution ReplayLedgerHistory(std::string_view session_id, std::string_view bytes);
// ReplayLedgerFiles(...) with only the open lines and pending edits (every
// other table left empty): all that settling a commit asks of a ledger,
// which a post-commit hook replays for the commit's files.
AILineAttribution ReplayLedgerOpenWork(std::string_view session_id, std::string_view bytes,
                                       const std::vector<std::string>& files);
// ReplayLedger(...).open of the one file, or none when the ledger never
// edited it: what an edit hook needs, without building every other file's
// record (a long session's ledger holds thousands of entries).
std::optional<OpenLines> ReplayOpenLines(std::string_view bytes, std::string_view file);

// The ledger's time-stamp form: UTC, nanoseconds with trailing zeros dropped.
std::string LedgerTimestamp(base::TimePoint t);

}  // namespace qb::trace::state
