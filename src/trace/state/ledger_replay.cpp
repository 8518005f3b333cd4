// Reading ledger lines into entries and replaying them into a session's
// attribution: the whole ledger, some files' entries, a file's open lines.
#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/byte_scan.h"
#include "base/find_bytes.h"
#include "base/hex16.h"
#include "base/utf8.h"
#include "trace/state/ledger.h"
#include "trace/state/ledger_replay.h"
#include "trace/state/text.h"

namespace qb::trace::state {

namespace {

// A list of an entry's texts as replay counts them: fingerprints as their
// keys, read straight from the line (a view a text, then its key, cost
// replay more than its counting), and any other text apart. Each kind is
// in the line's order; the two are counted in different tables, so their
// order between them does not matter. A reader for the entry's own form
// keeps every text as it is, in order.
struct TextList {
  std::vector<uint64_t> keys;
  std::vector<std::string_view> texts;
  size_t size() const { return keys.size() + texts.size(); }
  void clear() {
    keys.clear();
    texts.clear();
  }
};

struct ViewSet {
  TextList added, removed;
};

// An entry whose texts point into the line (or, for texts with escapes,
// into the reader's arena): replay touches each text once.
struct ViewEntry {
  std::string_view session_id, file, recorded_at, consumed_by;
  std::vector<LineRange> ranges;
  bool has_ranges = false;
  int64_t consumed_seq = 0, lines_added = 0, lines_removed = 0;
  bool has_lines = false, has_settled = false;
  ViewSet lines, settled;

  void Reset() {
    session_id = file = recorded_at = consumed_by = {};
    ranges.clear();
    has_ranges = has_lines = has_settled = false;
    consumed_seq = lines_added = lines_removed = 0;
    lines.added.clear();
    lines.removed.clear();
    settled.added.clear();
    settled.removed.clear();
  }
};

// What a reader keeps of an entry's lists. With `wanted`, the lists of an
// entry whose file it turns down (as soon as the file is read) are checked
// but not kept: a replay of a commit's files reads every other file's
// entries only for their numbers.
struct ReaderOptions {
  using FileFilter = std::function<bool(std::string_view)>;
  const FileFilter* wanted = nullptr;
  // Every text as it is, in order, none read as a key.
  bool as_texts = false;
  // The settled lists checked but not kept: a replay without open work
  // never looks at them, and a commit's entries are made of them.
  bool skip_settled = false;
};

// A strict reader of one ledger line straight into its entry. Replay reads
// every line of a session's ledger in each hook, and building a JSON tree
// per line cost several times the parse. Typing follows the records' rules:
// a missing or null member leaves the zero value, a member of another type
// fails the line; a string's invalid UTF-8 reads as U+FFFD.
class EntryReader {
 public:
  using FileFilter = ReaderOptions::FileFilter;
  using Options = ReaderOptions;
  EntryReader(std::string_view s, std::deque<std::string>& arena, Options options = {})
      : p_(s.data()), end_(s.data() + s.size()), arena_(arena), options_(options) {}

  // Whether lists were left out: the entry's lists are then incomplete
  // (a file named twice may end up one that is wanted after all).
  bool LeftListsOut() const { return left_out_; }

  bool Entry(ViewEntry& e) {
    if (!Eat('{')) return false;
    if (Eat('}')) return AtEnd();
    std::string_view key;
    for (;;) {
      if (!String(key) || !Eat(':')) return false;
      if (!Member(key, e)) return false;
      if (Eat(',')) continue;
      if (Eat('}')) return AtEnd();
      return false;
    }
  }

 private:
  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    Ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view w) {
    Ws();
    if (size_t(end_ - p_) >= w.size() && std::string_view(p_, w.size()) == w) {
      p_ += w.size();
      return true;
    }
    return false;
  }
  bool Null() { return Word("null"); }
  bool AtEnd() {
    Ws();
    return p_ == end_;
  }

  bool String(std::string_view& view) {
    if (!Eat('"')) return false;
    const char* first = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
           static_cast<unsigned char>(*p_) < 0x80)
      ++p_;
    if (p_ < end_ && *p_ == '"') {
      view = std::string_view(first, size_t(p_ - first));
      ++p_;
      return true;
    }
    std::string& out = arena_.emplace_back(first, size_t(p_ - first));
    while (p_ < end_) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      out.append(run, size_t(p_ - run));
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        view = out;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t len;
        char32_t r = DecodeRune(std::string_view(p_, size_t(end_ - p_)), len);
        if (r == 0xfffd && len == 1)
          out += "\xef\xbf\xbd";
        else
          out.append(p_, len);
        p_ += len;
        continue;
      }
      const base::JsonEscape e =
          base::AppendJsonEscape(out, std::string_view(p_, size_t(end_ - p_)));
      if (e.length == 0) return false;
      p_ += e.length;
    }
    return false;
  }

  // A JSON number; `integer` is set when it has no fraction or exponent.
  bool Number(bool& integer, int64_t& value) {
    Ws();
    const char* start = p_;
    bool neg = p_ < end_ && *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    bool overflow = false;
    uint64_t v = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        uint64_t d = uint64_t(*p_++ - '0');
        if (v > (UINT64_MAX - d) / 10) overflow = true;
        v = v * 10 + d;
      }
    }
    integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integer) {
      uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
      if (overflow || v > limit) integer = false;
      value = neg ? int64_t(0 - v) : int64_t(v);
    }
    return p_ > start;
  }

  bool Int(int64_t& out) {
    if (Null()) return true;
    bool integer;
    int64_t v = 0;
    if (!Number(integer, v) || !integer) return false;
    out = v;
    return true;
  }

  bool Text(std::string_view& out) {
    if (Null()) {
      out = {};
      return true;
    }
    return String(out);
  }
  bool Text(std::string& out) {
    std::string_view v;
    if (!Text(v)) return false;
    out.assign(v);
    return true;
  }
  bool Text(base::InternedText& out) {
    std::string_view v;
    if (!Text(v)) return false;
    out = v;
    return true;
  }

  bool Skip(int depth) {
    if (depth > base::kMaxJSONDepth) return false;
    Ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view ignored;
        return String(ignored);
      }
      case '{': {
        ++p_;
        if (Eat('}')) return true;
        std::string_view key;
        for (;;) {
          if (!String(key) || !Eat(':') || !Skip(depth + 1)) return false;
          if (Eat(',')) continue;
          return Eat('}');
        }
      }
      case '[': {
        ++p_;
        if (Eat(']')) return true;
        for (;;) {
          if (!Skip(depth + 1)) return false;
          if (Eat(',')) continue;
          return Eat(']');
        }
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default: {
        bool integer;
        int64_t v;
        return Number(integer, v);
      }
    }
  }

  // Whether String would give the sixteen bytes, quoted, as they are.
  static bool PlainRun16(const char* p) {
    return base::FindNotPlain<'"', '\\'>(std::string_view(p, 16)) == 16;
  }

  // A string of sixteen bytes that String would give as they are: the
  // form of every fingerprint, which are most of a ledger's bytes.
  bool PlainString16(std::string_view& view) {
    if (end_ - p_ < 18 || p_[0] != '"' || p_[17] != '"' || !PlainRun16(p_ + 1)) return false;
    view = std::string_view(p_ + 1, 16);
    p_ += 18;
    return true;
  }

  // One member of a list; a null member reads as the empty text.
  bool ListText(TextList& out, bool keep) {
    std::string_view text;
    if (!keep) return PlainString16(text) || Text(text);
    uint64_t key;
    if (!options_.as_texts && end_ - p_ >= 18 && p_[0] == '"' && p_[17] == '"' &&
        base::ReadHex16(std::string_view(p_ + 1, 16), key)) {
      out.keys.push_back(key);
      p_ += 18;
      return true;
    }
    if (!PlainString16(text) && !Text(text)) return false;
    // An escaped text may still spell a fingerprint.
    if (!options_.as_texts && base::ReadHex16(text, key))
      out.keys.push_back(key);
    else
      out.texts.push_back(text);
    return true;
  }

  // The writer's own form first, a fingerprint and its comma at a time:
  // a commit's or a big edit's entry is tens of thousands of them. Room
  // for as many keys as the rest of the line could spell is made at once.
  void KeyRun(std::vector<uint64_t>& keys, bool keep) {
    constexpr ptrdiff_t kStep = 19;  // "<16 digits>",
    if (end_ - p_ < 2 * kStep) return;
    auto at_step = [&] {
      return end_ - p_ >= kStep && p_[0] == '"' && p_[17] == '"' && p_[18] == ',';
    };
    if (!keep) {
      while (at_step() && PlainRun16(p_ + 1)) p_ += kStep;
      return;
    }
    const size_t base = keys.size();
    keys.resize(base + size_t((end_ - p_) / kStep));
    uint64_t* out = keys.data() + base;
    while (at_step() && base::ReadHex16(std::string_view(p_ + 1, 16), *out)) {
      ++out;
      p_ += kStep;
    }
    keys.resize(size_t(out - keys.data()));
  }

  bool Strings(TextList& out, bool keep) {
    out.clear();
    if (Null()) return true;
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    if (skip_lists_) {
      left_out_ = true;
      keep = false;
    }
    for (;;) {
      if (!options_.as_texts) KeyRun(out.keys, keep);
      Ws();
      if (!ListText(out, keep)) return false;
      if (Eat(',')) continue;
      return Eat(']');
    }
  }

  template <class Member>
  bool Object(const Member& member) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    std::string_view key;
    for (;;) {
      if (!String(key) || !Eat(':') || !member(key)) return false;
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  bool Lines(bool& has, ViewSet& set, bool keep = true) {
    if (Null()) {
      has = false;
      return true;
    }
    has = true;
    return Object([&](std::string_view k) {
      if (k == "added") return Strings(set.added, keep);
      if (k == "removed") return Strings(set.removed, keep);
      return Skip(1);
    });
  }

  bool Ranges(ViewEntry& e) {
    e.ranges.clear();
    if (Null()) {
      e.has_ranges = false;
      return true;
    }
    if (!Eat('[')) return false;
    e.has_ranges = true;
    if (Eat(']')) return true;
    for (;;) {
      LineRange& r = e.ranges.emplace_back();
      if (!Null()) {
        bool ok = Object([&](std::string_view k) {
          if (k == "start") return Int(r.start);
          if (k == "end") return Int(r.end);
          if (k == "attribution") return Text(r.attribution);
          return Skip(1);
        });
        if (!ok) return false;
      }
      if (Eat(',')) continue;
      return Eat(']');
    }
  }

  bool Member(std::string_view k, ViewEntry& e) {
    if (k == "session_id") return Text(e.session_id);
    if (k == "file") {
      if (!Text(e.file)) return false;
      skip_lists_ = options_.wanted && !(*options_.wanted)(e.file);
      return true;
    }
    if (k == "ranges") return Ranges(e);
    if (k == "recorded_at") return Text(e.recorded_at);
    if (k == "consumed_by") return Text(e.consumed_by);
    if (k == "consumed_seq") return Int(e.consumed_seq);
    if (k == "lines") return Lines(e.has_lines, e.lines);
    if (k == "lines_added") return Int(e.lines_added);
    if (k == "lines_removed") return Int(e.lines_removed);
    if (k == "settled") return Lines(e.has_settled, e.settled, !options_.skip_settled);
    return Skip(0);
  }

  const char* p_;
  const char* end_;
  std::deque<std::string>& arena_;
  Options options_;
  bool skip_lists_ = false, left_out_ = false;
};

}  // namespace

base::Result<LedgerEntry> DecodeLedgerEntry(std::string_view line) {
  ViewEntry v;
  std::deque<std::string> arena;
  if (!EntryReader(line, arena, {.as_texts = true}).Entry(v))
    return base::Fail("invalid ledger entry");
  auto strings = [](const TextList& in) {
    return std::vector<std::string>(in.texts.begin(), in.texts.end());
  };
  LedgerEntry e;
  e.session_id = v.session_id;
  e.file = v.file;
  e.ranges = std::move(v.ranges);
  e.has_ranges = v.has_ranges;
  e.recorded_at = v.recorded_at;
  e.consumed_by = v.consumed_by;
  e.consumed_seq = v.consumed_seq;
  e.has_lines = v.has_lines;
  e.lines = {strings(v.lines.added), strings(v.lines.removed)};
  e.lines_added = v.lines_added;
  e.lines_removed = v.lines_removed;
  e.has_settled = v.has_settled;
  e.settled = {strings(v.settled.added), strings(v.settled.removed)};
  return e;
}
namespace {

bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One file's places in the record, found once per file rather than in
// every map for every entry; each is made when the rules first ask for it.
struct FileRefs {
  std::vector<LineRange>* ranges = nullptr;
  LineCounts* written = nullptr;
  LineCounts* erased = nullptr;
  OpenLines* open = nullptr;
  LineTotals* generated = nullptr;
  std::optional<PendingEdit> last_edit, ranges_only;
};

void TakeAll(LineCounts& counts, const TextList& list) {
  for (uint64_t key : list.keys) counts.TakeKey(key);
  for (auto text : list.texts) counts.Take(text);
}

void Settle(FileRefs& f, const ViewEntry& e) {
  if (!e.has_settled || !f.open) return;
  TakeAll(f.open->added, e.settled.added);
  TakeAll(f.open->removed, e.settled.removed);
}

// Each line's fingerprint moved between the record's counts: `into` gains
// it, and `pool` loses it, or else `other` gains it (`into` may be none).
void MoveAll(const TextList& list, LineCounts* into, LineCounts& pool, LineCounts& other) {
  const std::vector<uint64_t>& keys = list.keys;
  if (into) into->AddKeys(keys.data(), keys.size());
  if (pool.Keys().Size() == 0) {
    // Nothing to take back, as in a file's first edit: counted as a whole.
    other.AddKeys(keys.data(), keys.size());
  } else {
    for (uint64_t key : keys)
      if (!pool.TakeKey(key)) other.AddKey(key);
  }
  for (auto text : list.texts) {
    if (into) into->Add(text);
    if (!pool.Take(text)) other.Add(text);
  }
}

void CountAll(LineCounts& counts, const TextList& list) {
  counts.AddKeys(list.keys.data(), list.keys.size());
  for (auto text : list.texts) counts.Add(text);
}

// The edit's lines into the file's history alone, for a replay that
// leaves out the open work.
void ApplyHistory(AILineAttribution& a, const std::string& file, FileRefs& f, const ViewEntry& e) {
  if (!f.written) f.written = &a.written[file];
  if (!f.erased) f.erased = &a.erased[file];
  CountAll(*f.erased, e.lines.removed);
  CountAll(*f.written, e.lines.added);
}

// The edit's lines into the file's open lines, and into its history when
// the record keeps one.
void ApplyOpenWork(AILineAttribution& a, const std::string& file, FileRefs& f, const ViewEntry& e,
                   LineCounts* erased = nullptr, LineCounts* written = nullptr) {
  if (!f.open) f.open = &a.open[file];
  OpenLines& open = *f.open;
  // A big edit would grow the tables many times over.
  open.removed.ReserveKeys(e.lines.removed.size());
  open.added.ReserveKeys(e.lines.added.size());
  // Removals first: a line an edit both removes and adds, and that was not
  // open before, ends neither open-added nor open-removed.
  MoveAll(e.lines.removed, erased, open.added, open.removed);
  MoveAll(e.lines.added, written, open.removed, open.added);
}

void ApplyEdit(AILineAttribution& a, const std::string& file, FileRefs& f, const ViewEntry& e) {
  if (!f.written) f.written = &a.written[file];
  if (!f.erased) f.erased = &a.erased[file];
  ApplyOpenWork(a, file, f, e, f.erased, f.written);
}

void AddGenerated(AILineAttribution& a, const std::string& file, FileRefs& f, const ViewEntry& e) {
  if (e.lines_added != 0 || e.lines_removed != 0) {
    if (!f.generated) f.generated = &a.generated[file];
    f.generated->added += e.lines_added;
    f.generated->removed += e.lines_removed;
  }
}

}  // namespace

// The replay of every line, applying only the entries of `only`'s files
// when it is given: the lines of other files still count for the sequence
// numbers, the session ID and `edits`.
namespace detail {

Replayed Replay(std::string_view session_id, std::string_view bytes,
                const std::vector<std::string>* only, Tables tables) {
  const bool open_work = tables != Tables::kHistory, history = tables != Tables::kOpenWork;
  Replayed out;
  AILineAttribution& a = out.attribution;
  a.session_id = std::string(session_id);
  std::unordered_map<std::string, FileRefs, ViewHash, std::equal_to<>> files;
  if (only)
    for (const std::string& file : *only) files.emplace(file, FileRefs{});
  const EntryReader::FileFilter wanted = [&](std::string_view f) { return files.contains(f); };
  ViewEntry e;
  std::deque<std::string> arena;
  std::string last_time_text;
  std::optional<base::TimePoint> last_time;
  int64_t seq = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view line =
        bytes.substr(pos, nl == std::string_view::npos ? bytes.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (Blank(line)) continue;
    e.Reset();
    arena.clear();
    EntryReader reader(line, arena,
                       {.wanted = only ? &wanted : nullptr, .skip_settled = !open_work});
    if (!reader.Entry(e)) continue;  // no number: see the header
    if (reader.LeftListsOut() && files.contains(e.file)) {
      e.Reset();
      arena.clear();
      EntryReader(line, arena, {.skip_settled = !open_work}).Entry(e);
    }
    if (!e.session_id.empty()) a.session_id = std::string(e.session_id);
    int64_t n = ++seq;
    out.edits |= e.consumed_by.empty() && !e.has_settled;
    auto it = files.find(e.file);
    if (it == files.end()) {
      if (only) continue;
      it = files.emplace(std::string(e.file), FileRefs{}).first;
    }
    const std::string& file = it->first;
    FileRefs& f = it->second;
    if (!e.consumed_by.empty() || e.has_settled) {
      // Settling and commits change the open work alone.
      if (!open_work) continue;
      if (!e.consumed_by.empty() && f.ranges_only &&
          (e.consumed_seq == 0 || e.consumed_seq >= f.ranges_only->seq))
        f.ranges_only.reset();
      Settle(f, e);
      continue;
    }
    if (!history) {
      if (e.has_lines) ApplyOpenWork(a, file, f, e);
    } else {
      if (!f.ranges) f.ranges = &a.files[file];
      f.ranges->insert(f.ranges->end(), e.ranges.begin(), e.ranges.end());
      if (e.has_lines) {
        (open_work ? ApplyEdit : ApplyHistory)(a, file, f, e);
        AddGenerated(a, file, f, e);
      } else {
        a.legacy[file] = true;
      }
    }
    // Without the open work no pending edit is kept.
    if (!open_work) continue;
    // Hooks of one call write one time stamp: parse each text once.
    if (e.recorded_at != last_time_text || last_time_text.empty()) {
      last_time_text.assign(e.recorded_at);
      auto at = base::ParseRFC3339(e.recorded_at);
      last_time = at ? std::optional<base::TimePoint>(*at) : std::nullopt;
    }
    if (!last_time) continue;
    f.last_edit = PendingEdit{*last_time, n};
    if (!e.has_lines) f.ranges_only = PendingEdit{*last_time, n};
  }
  for (const auto& [file, f] : files) {
    if (!f.last_edit) continue;
    if (f.ranges_only || (f.open && !f.open->Empty())) a.pending[file] = *f.last_edit;
  }
  return out;
}

}  // namespace detail

AILineAttribution ReplayLedger(std::string_view session_id, std::string_view bytes) {
  return detail::Replay(session_id, bytes, nullptr).attribution;
}

AILineAttribution ReplayLedgerFiles(std::string_view session_id, std::string_view bytes,
                                    const std::vector<std::string>& files) {
  return detail::Replay(session_id, bytes, &files).attribution;
}

AILineAttribution ReplayLedgerHistory(std::string_view session_id, std::string_view bytes) {
  return detail::Replay(session_id, bytes, nullptr, detail::Tables::kHistory).attribution;
}

AILineAttribution ReplayLedgerOpenWork(std::string_view session_id, std::string_view bytes,
                                       const std::vector<std::string>& files) {
  return detail::Replay(session_id, bytes, &files, detail::Tables::kOpenWork).attribution;
}

namespace {

// The start of the next line, from `pos` (a line start) on, that holds the
// name or a backslash; the end of the bytes when none does. Each search
// runs over the rest of the bytes and is redone only once passed.
class SkipScan {
 public:
  SkipScan(std::string_view bytes, std::string_view name) : bytes_(bytes), name_(name) {
    name_at_ = FindName(0);
    slash_at_ = FindSlash(0);
  }

  size_t NextLineStart(size_t pos) {
    if (name_at_ != kNone && name_at_ < pos) name_at_ = FindName(pos);
    if (slash_at_ != kNone && slash_at_ < pos) slash_at_ = FindSlash(pos);
    size_t hit = std::min(name_at_, slash_at_);
    if (hit == kNone) return bytes_.size();
    const void* nl = ::memrchr(bytes_.data() + pos, '\n', hit - pos);
    return nl ? size_t(static_cast<const char*>(nl) - bytes_.data()) + 1 : pos;
  }

 private:
  static constexpr size_t kNone = std::string_view::npos;

  size_t At(const void* p) const {
    return p ? size_t(static_cast<const char*>(p) - bytes_.data()) : kNone;
  }
  size_t FindName(size_t pos) const {
    if (name_.empty()) return pos;
    return base::FindBytes(bytes_, name_, pos);
  }
  size_t FindSlash(size_t pos) const {
    if (pos >= bytes_.size()) return kNone;
    return At(std::memchr(bytes_.data() + pos, '\\', bytes_.size() - pos));
  }

  std::string_view bytes_, name_;
  size_t name_at_, slash_at_;
};

// How many of a file's latest edit ranges the one-file replay keeps.
constexpr size_t kWrittenAtKept = 256;

}  // namespace

std::optional<OpenLines> ReplayOpenLines(std::string_view bytes, std::string_view file) {
  std::optional<OpenLines> open;
  bool ascii = std::all_of(file.begin(), file.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  ViewEntry e;
  std::deque<std::string> arena;
  // A name of plain ASCII can only come from the same bytes or from an
  // escape: a line holding neither belongs to another file, and is not read.
  // The next of each is searched for in the rest of the ledger at once, not
  // line by line: a long session's ledger is mostly other files' lines, and
  // searching each of them cost the hook more than the rest of its work.
  std::optional<SkipScan> skip;
  if (ascii) skip.emplace(bytes, file);
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (skip) {
      pos = skip->NextLineStart(pos);
      if (pos >= bytes.size()) break;
    }
    size_t nl = bytes.find('\n', pos);
    std::string_view line =
        bytes.substr(pos, nl == std::string_view::npos ? bytes.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (Blank(line)) continue;
    e.Reset();
    arena.clear();
    if (!EntryReader(line, arena).Entry(e) || e.file != file) continue;
    if (!e.consumed_by.empty() || e.has_settled) {
      if (!open || !e.has_settled) continue;
      TakeAll(open->added, e.settled.added);
      TakeAll(open->removed, e.settled.removed);
      continue;
    }
    if (!e.has_lines) continue;
    if (!open) open.emplace();
    MoveAll(e.lines.removed, nullptr, open->added, open->removed);
    MoveAll(e.lines.added, nullptr, open->removed, open->added);
    // The hint keeps the latest ranges only: a long session's edits of one
    // file would otherwise grow it without bound.
    auto& at = open->written_at;
    for (const LineRange& r : e.ranges) at.emplace_back(r.start, r.end);
    if (at.size() > 2 * kWrittenAtKept) at.erase(at.begin(), at.end() - ptrdiff_t(kWrittenAtKept));
  }
  if (open && open->written_at.size() > kWrittenAtKept)
    open->written_at.erase(open->written_at.begin(),
                           open->written_at.end() - ptrdiff_t(kWrittenAtKept));
  return open;
}

namespace detail {

// Whether ReplayLedger(..., bytes).files has any file: the first entry that
// edits one ends the scan.
bool EditsAnyFile(std::string_view bytes) {
  ViewEntry e;
  std::deque<std::string> arena;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view line =
        bytes.substr(pos, nl == std::string_view::npos ? bytes.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (Blank(line)) continue;
    e.Reset();
    arena.clear();
    if (EntryReader(line, arena).Entry(e) && e.consumed_by.empty() && !e.has_settled) return true;
  }
  return false;
}

}  // namespace detail

}  // namespace qb::trace::state
