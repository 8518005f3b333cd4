#include "rego/json.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hash.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "rego/json_parts.h"
#include "rego/value_arena.h"

namespace rego {

namespace {

using detail::FindItemStart;
using detail::FindNextArrayItem;
using detail::PartShape;
using detail::ScanPart;

constexpr int kMaxDepth = 1000;

// Strings this short are shared between equal occurrences while one text is
// read: keys and enumeration values repeat throughout a big document.
constexpr size_t kMaxInternedLength = 32;
constexpr size_t kMaxInterned = 1 << 14;

// Texts from this size on make their values in an arena; a smaller text's
// values would not fill its first block (2 MiB).
constexpr size_t kArenaText = 1 << 20;

// From this size on a text is read on several threads when the process may
// use more than one processor, each given at least kSpreadPart of it: a
// thread costs a fresh process a few hundred microseconds to start and stop,
// and below this the parse takes a few milliseconds.
constexpr size_t kSpreadText = size_t(4) << 20;
constexpr size_t kSpreadPart = size_t(2) << 20;
constexpr int kMaxSpread = 8;
constexpr size_t kNoRun = SIZE_MAX;

// Small integers recur throughout a big document (ranks, counts, line and
// column numbers): a reader makes one value of each and shares it between
// their occurrences, as it does short strings, instead of a node apiece.
constexpr int64_t kSharedInts = 1024;

// A run of one array's items read ahead on a thread of its own, from a
// place in the text where the structure scan found an item to start. The
// reader of the whole text takes the items when it meets that place as the
// start of an array's item at that depth, and reads the text itself
// otherwise; so a wrong guess (text that is not JSON) costs time, never a
// different value or error.
struct ItemRun {
  size_t start = kNoRun;  // the first item
  int depth = 0;          // the items' depth, as ParseValue counts it
  size_t stop = kNoRun;   // the next run's start: this one ends at or past it
  std::vector<Value> items;
  size_t end = 0;  // where the reader goes on: the array's ']' or an item's start
  bool ok = false;
  bool repeated = false;
  // The run after the array this one ended in, read by the same thread
  // when the array ends before the stop: the text after a bill's
  // components is then read beside them too.
  std::unique_ptr<ItemRun> next;
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
};

class Interner {
 public:
  Value Get(std::string_view text) {
    const size_t hash = Hash(text);
    if (slots_.empty()) {
      slots_.resize(64);
      tags_.assign(64, 0);
    }
    const size_t mask = slots_.size() - 1;
    const uint8_t tag = Tag(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint8_t t = tags_[i];
      if (t == 0) {
        Value v = Value::PackedStr(text);
        if (used_ < kMaxInterned) {
          slots_[i] = {hash, v};
          tags_[i] = tag;
          if (++used_ * 2 > slots_.size()) Grow();
        }
        return v;
      }
      if (t != tag) continue;
      Slot& slot = slots_[i];
      if (slot.hash == hash && slot.value.StringView() == text) return slot.value;
    }
  }

 private:
  struct Slot {
    size_t hash = 0;
    Value value;
  };
  static uint8_t Tag(size_t hash) { return uint8_t(hash >> 57) | 0x80; }
  static size_t Hash(std::string_view s) { return size_t(base::HashWords(s)); }
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    tags_.assign(slots_.size(), 0);
    const size_t mask = slots_.size() - 1;
    for (auto& slot : old) {
      if (!slot.value) continue;
      size_t i = slot.hash & mask;
      while (tags_[i]) i = (i + 1) & mask;
      tags_[i] = Tag(slot.hash);
      slots_[i] = std::move(slot);
    }
  }
  std::vector<Slot> slots_;
  std::vector<uint8_t> tags_;
  size_t used_ = 0;
};

// Bytes a string's plain run stops at: the quote, the backslash, control
// characters and, when UTF-8 is checked, every byte past ASCII.
struct StopTable {
  bool stop[256] = {};
  constexpr explicit StopTable(bool utf8) {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[int('"')] = stop[int('\\')] = true;
    if (utf8)
      for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
  }
};
constexpr StopTable kStopPlain(false);
constexpr StopTable kStopUtf8(true);

class JsonReader {
  // The order of one sequence of names; `names` holds their nodes, so no
  // other name takes a node's place while the text is read.
  struct Shape {
    std::vector<Value> names;
    std::vector<uint32_t> order;  // positions of the kept members, in name order
    bool repeated = false;
    bool in_order = false;
  };
  static constexpr size_t kMaxShape = 32;
  static constexpr size_t kShapes = 64;

 public:
  JsonReader(std::string_view s, const JsonReadOptions& o)
      : s_(s), opts_(o), stop_(o.strict ? kStopUtf8.stop : kStopPlain.stop) {}

  // Runs read ahead by other readers of the same text, in the order of
  // their starts; the reader takes each one it meets.
  void TakeRuns(std::vector<ItemRun*> runs) { runs_ = std::move(runs); }

  // Reads `run`'s items, as ParseArray would from its start, up to the
  // array's end or the first item at or past its stop.
  // `finished`: the reader of the whole text is done.
  void ReadRun(ItemRun& run, const std::atomic<bool>& finished) {
    opts_.repeated_keys = &run.repeated;
    pos_ = run.start;
    const auto stopped = [&] {
      return run.cancel.load(std::memory_order_relaxed) || finished.load(std::memory_order_relaxed);
    };
    while (!stopped()) {
      auto v = ParseValue(run.depth);
      if (!v) return;
      run.items.push_back(std::move(*v));
      SkipWs();
      if (pos_ >= s_.size()) return;
      if (s_[pos_] == ']') break;
      if (s_[pos_] != ',') return;
      ++pos_;
      SkipWs();
      // A comma before the array's end is the text's fault, which the
      // reader of the whole text reports; taken as a run's end it let the
      // array close there.
      if (pos_ < s_.size() && s_[pos_] == ']') return;
      if (pos_ >= run.stop) break;
    }
    if (stopped()) return;
    run.end = pos_;
    run.ok = true;
    // The array ended before the stop: the next array's items may start
    // between the two.
    if (pos_ >= s_.size() || s_[pos_] != ']' || run.depth < 2) return;
    const auto after =
        FindNextArrayItem(s_, pos_ + 1, std::min(run.stop, s_.size()), run.depth - 1);
    if (!after || after->first >= run.stop) return;
    run.next = std::make_unique<ItemRun>();
    run.next->start = after->first;
    run.next->depth = after->second;
    run.next->stop = run.stop;
  }

  base::Result<Value> Read() {
    if (opts_.strict && !s_.empty() && s_[0] == '\xEF') {
      if (s_.substr(0, 3) != "\xEF\xBB\xBF") return Err("invalid byte order mark");
      pos_ = 3;
    }
    SkipWs();
    auto v = ParseValue(0);
    if (!v) return v;
    SkipWs();
    if (!opts_.allow_trailing && pos_ != s_.size())
      return Err("invalid character after top-level value");
    return v;
  }

 private:
  std::unexpected<base::Error> Err(std::string_view what) {
    if (pos_ >= s_.size()) return base::Fail("unexpected end of JSON input");
    return base::Failf("{} at offset {}", what, pos_);
  }
  void SkipWs() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool Lit(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  base::Result<Value> ParseValue(int depth) {
    if (opts_.max_depth > 0) {
      // Only containers count: this many may nest, no more.
      if (pos_ < s_.size() && (s_[pos_] == '{' || s_[pos_] == '[') && depth >= opts_.max_depth) {
        return base::Failf("JSON document exceeds the maximum nesting depth of {}",
                           opts_.max_depth);
      }
    } else if (depth > kMaxDepth) {
      return Err("JSON nested too deeply");
    }
    if (pos_ >= s_.size()) return Err("unexpected end");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"':
        return ReadString();
      case 't':
        if (Lit("true")) return Value::Bool(true);
        return Err("invalid literal");
      case 'f':
        if (Lit("false")) return Value::Bool(false);
        return Err("invalid literal");
      case 'n':
        if (Lit("null")) return Value::Null();
        return Err("invalid literal");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return Err("invalid character");
    }
  }

  base::Result<Value> ParseNumber() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    size_t int_start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == int_start) return Err("invalid number");
    if (opts_.strict && s_[int_start] == '0' && pos_ - int_start > 1) {
      pos_ = int_start + 1;
      return Err("invalid number: leading zero");
    }
    bool simple = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      simple = false;
      ++pos_;
      size_t f = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (f == pos_) return Err("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      simple = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t e = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (e == pos_) return Err("invalid number");
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (simple && pos_ - int_start < 19) {
      int64_t v = 0;
      for (size_t i = int_start; i < pos_; ++i) v = v * 10 + (s_[i] - '0');
      return SharedInt(s_[start] == '-' ? -v : v);
    }
    // Readers that hold numbers as doubles refuse what overflows one
    // (read in the C locale, whatever the process's is).
    static const locale_t kC = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (opts_.strict && !std::isfinite(strtod_l(std::string(text).c_str(), nullptr, kC))) {
      pos_ = start;
      return Err("number out of range");
    }
    auto n = Number::Parse(text);
    if (!n) return Err("invalid number");
    return Value::Num(std::move(*n));
  }

  Value SharedInt(int64_t v) {
    if (v < 0 || v >= kSharedInts) return Value::Int(v);
    if (ints_.empty()) ints_.resize(kSharedInts);
    Value& shared = ints_[size_t(v)];
    if (!shared) shared = Value::Int(v);
    return shared;
  }

  // Where the plain run of a string's text from `pos` ends: at a byte of
  // `stop`. Sixteen bytes a step where the processor has SSE2 (a big
  // document's time goes largely to its strings).
  size_t SkipPlain(size_t pos, const bool* stop) const {
#if defined(__SSE2__)
    const char* p = s_.data();
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    const __m128i space = _mm_set1_epi8(0x20);
    while (pos + 16 <= s_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      // Signed, a byte past ASCII is below the space as well: those stop
      // too when UTF-8 is checked.
      hit = _mm_or_si128(hit, opts_.strict ? _mm_cmplt_epi8(v, space)
                                           : _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
      if (const int mask = _mm_movemask_epi8(hit))
        return pos + size_t(__builtin_ctz(unsigned(mask)));
      pos += 16;
    }
#endif
    while (pos < s_.size() && !stop[static_cast<unsigned char>(s_[pos])]) ++pos;
    return pos;
  }

  // A string value, shared with an equal short one read before.
  base::Result<Value> ReadString() {
    auto text = ParseString();
    if (!text) return std::unexpected(text.error());
    if (text->size() > kMaxInternedLength) return Value::PackedStr(*text);
    return interned_.Get(*text);
  }

  // The string's text: a view of the source when it has no escapes,
  // otherwise of the decoded copy in buf_.
  base::Result<std::string_view> ParseString() {
    ++pos_;  // opening quote
    size_t run = pos_;
    const bool* stop = stop_;
    std::string* out = nullptr;
    while (true) {
      pos_ = SkipPlain(pos_, stop);
      if (pos_ >= s_.size()) return Err("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        if (!out) return s_.substr(run, pos_ - 1 - run);
        out->append(s_.data() + run, pos_ - 1 - run);
        return std::string_view(*out);
      }
      if (static_cast<unsigned char>(c) >= 0x80) {  // only when UTF-8 is checked
        size_t n = base::Utf8SequenceLength(s_, pos_);
        if (n == 0) return Err("invalid UTF-8 in string");
        pos_ += n;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Err("invalid control character in string");
      if (!out) {
        out = &buf_;
        out->clear();
      }
      out->append(s_.data() + run, pos_ - run);
      if (pos_ + 1 >= s_.size()) return Err("unterminated string");
      const base::JsonEscape e = base::AppendJsonEscape(*out, s_.substr(pos_));
      if (e.length == 0)
        return Err(s_[pos_ + 1] == 'u' ? "invalid unicode escape" : "invalid escape");
      if (e.lone_surrogate && opts_.strict) return Err("unpaired surrogate in unicode escape");
      pos_ += e.length;
      run = pos_;
    }
  }

  // Members of open containers wait on one stack each and move into the
  // container's node once it closes.
  base::Result<Value> ParseArray(int depth) {
    ++pos_;
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value::Array({});
    }
    const size_t base = items_.size();
    while (true) {
      SkipWs();
      if (next_run_ < runs_.size() && pos_ >= runs_[next_run_]->start) {
        if (ItemRun* run = Meet(depth + 1)) {
          items_.insert(items_.end(), std::make_move_iterator(run->items.begin()),
                        std::make_move_iterator(run->items.end()));
          // Given back at once: the runs not yet taken hold their items too.
          std::vector<Value>().swap(run->items);
          if (run->repeated && opts_.repeated_keys) *opts_.repeated_keys = true;
          pos_ = run->end;
          if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            Value array = Value::ArrayOf(std::span(items_).subspan(base));
            items_.resize(base);
            return array;
          }
          continue;  // at the next item
        }
      }
      auto v = ParseValue(depth + 1);
      if (!v) return Drop(base, v);
      items_.push_back(std::move(*v));
      SkipWs();
      if (pos_ >= s_.size()) return Drop(base, Err("unexpected end"));
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        Value array = Value::ArrayOf(std::span(items_).subspan(base));
        items_.resize(base);
        return array;
      }
      return Drop(base, Err("expected ',' or ']'"));
    }
  }

  base::Result<Value> ParseObject(int depth) {
    ++pos_;
    SkipWs();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value::SortedObject({});
    }
    const size_t base = fields_.size();
    while (true) {
      SkipWs();
      if (pos_ >= s_.size() || s_[pos_] != '"') return DropFields(base, Err("expected string key"));
      auto key = ReadString();
      if (!key) return DropFields(base, key);
      SkipWs();
      if (pos_ >= s_.size() || s_[pos_] != ':') return DropFields(base, Err("expected ':'"));
      ++pos_;
      SkipWs();
      auto v = ParseValue(depth + 1);
      if (!v) return DropFields(base, v);
      fields_.emplace_back(std::move(*key), std::move(*v));
      SkipWs();
      if (pos_ >= s_.size()) return DropFields(base, Err("unexpected end"));
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        Value object = CloseObject(base);
        fields_.resize(base);
        return object;
      }
      return DropFields(base, Err("expected ',' or '}'"));
    }
  }

  // The object of the members from `base` on, in name order. The objects
  // of a big document mostly repeat a few sequences of names (each
  // component of a bill has the same members in the same order), so the
  // order found for a sequence of names is kept and applied to the next
  // object whose names are the same values, shared through `interned_`.
  Value CloseObject(size_t base) {
    const std::span<Field> members(fields_.data() + base, fields_.size() - base);
    if (members.size() > kMaxShape) {
      for (size_t i = 1; i < members.size(); ++i) {
        if (!(members[i - 1].first.StringView() < members[i].first.StringView())) {
          return Value::SortedObjectOf(std::span(fields_).subspan(SortMembers(base)));
        }
      }
      return Value::SortedObjectOf(members);
    }
    uint64_t hash = members.size();
    for (const Field& f : members) {
      hash = (hash ^ reinterpret_cast<uintptr_t>(f.first.Identity())) * 0x9E3779B97F4A7C15ULL;
    }
    Shape& shape = shapes_[(hash >> 40) % kShapes];
    const bool same = shape.names.size() == members.size() &&
                      std::equal(members.begin(), members.end(), shape.names.begin(),
                                 [](const Field& f, const Value& name) {
                                   return f.first.Identity() == name.Identity();
                                 });
    if (!same) Learn(members, shape);
    if (shape.repeated && opts_.repeated_keys) *opts_.repeated_keys = true;
    if (shape.in_order) return Value::SortedObjectOf(members);
    for (uint32_t i : shape.order) ordered_.push_back(std::move(members[i]));
    Value object = Value::SortedObjectOf(ordered_);
    ordered_.clear();
    return object;
  }

  // Finds the order of `members`' names for `shape`: positions in name
  // order, the last of equal names kept (as Value::Object does).
  void Learn(std::span<const Field> members, Shape& shape) {
    const size_t n = members.size();
    shape.names.clear();
    views_.clear();
    for (const Field& f : members) {
      shape.names.push_back(f.first);
      views_.push_back(f.first.StringView());
    }
    std::vector<uint32_t>& order = shape.order;
    order.resize(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    for (size_t i = 1; i < n; ++i) {  // insertion sort: stable
      for (size_t j = i; j > 0 && views_[order[j]] < views_[order[j - 1]]; --j) {
        std::swap(order[j], order[j - 1]);
      }
    }
    // Equal names are adjacent, in document order: keep the last.
    size_t kept = 0;
    shape.repeated = false;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && views_[order[i]] == views_[order[i + 1]]) {
        shape.repeated = true;
        continue;
      }
      order[kept++] = order[i];
    }
    order.resize(kept);
    shape.in_order = !shape.repeated;
    for (size_t i = 0; i < kept && shape.in_order; ++i) shape.in_order = order[i] == i;
  }

  // Sorts the members from `base` on by key where they wait, keeping the
  // last of equal keys (as Value::Object does, without its two vectors);
  // returns where the kept members start.
  size_t SortMembers(size_t base) {
    const auto less = [](const Field& a, const Field& b) {
      return a.first.StringView() < b.first.StringView();
    };
    auto first = fields_.begin() + std::ptrdiff_t(base);
    if (fields_.end() - first <= 32) {
      for (auto it = first + 1; it < fields_.end(); ++it) {  // insertion sort: stable
        for (auto j = it; j > first && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
      }
    } else {
      std::stable_sort(first, fields_.end(), less);
    }
    // Equal keys are adjacent, in document order: keep the last, packed to
    // the end.
    auto out = fields_.end();
    for (auto it = fields_.end(); it != first;) {
      --it;
      if (out != fields_.end() && !less(*it, *out)) {  // an earlier duplicate
        if (opts_.repeated_keys) *opts_.repeated_keys = true;
        continue;
      }
      --out;
      if (out != it) *out = std::move(*it);
    }
    return size_t(out - fields_.begin());
  }

  // The run that starts here with items of this depth, read without
  // trouble, once its reader is done; the runs passed are told to stop.
  ItemRun* Meet(int depth) {
    while (next_run_ < runs_.size() && runs_[next_run_]->start < pos_) {
      runs_[next_run_++]->cancel.store(true, std::memory_order_relaxed);
    }
    if (next_run_ == runs_.size() || runs_[next_run_]->start != pos_) return nullptr;
    ItemRun* run = runs_[next_run_++];
    run->done.wait(false, std::memory_order_acquire);
    if (!run->ok || run->depth != depth) {
      if (run->next) run->next->cancel.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    if (run->next) runs_.insert(runs_.begin() + std::ptrdiff_t(next_run_), run->next.get());
    return run;
  }

  base::Result<Value> Drop(size_t base, base::Result<Value> r) {
    items_.resize(base);
    return r;
  }
  base::Result<Value> DropFields(size_t base, base::Result<Value> r) {
    fields_.resize(base);
    return r;
  }

  std::string_view s_;
  JsonReadOptions opts_;
  const bool* stop_;
  size_t pos_ = 0;
  std::string buf_;
  std::vector<Value> items_;
  std::vector<Field> fields_;
  Interner interned_;
  std::vector<Value> ints_;  // by value, made when first met
  // Orders learned for sequences of names, by a hash of the names' nodes.
  std::array<Shape, kShapes> shapes_;
  std::vector<std::string_view> views_;
  std::vector<Field> ordered_;
  std::vector<ItemRun*> runs_;
  size_t next_run_ = 0;
};

// Reads the text on `parts` threads: each scans the structure of its part
// of the text (quotes and brackets), then, knowing from the parts before it
// whether its part starts in a string and how deep, finds an array item
// starting in its part and reads items from there up to the next part's;
// the calling thread reads the whole text, taking those items where it meets
// them. The value and the error are the one-thread reader's.
base::Result<Value> ReadSpread(std::string_view text, const JsonReadOptions& options,
                               size_t parts) {
  std::vector<size_t> from(parts + 1);
  for (size_t k = 0; k <= parts; ++k) from[k] = text.size() / parts * k;
  from[parts] = text.size();
  std::vector<PartShape> shapes(parts);
  std::vector<ItemRun> runs(parts);
  std::vector<std::optional<std::pair<size_t, int>>> found(parts);
  std::vector<uint8_t> in_string(parts);
  std::vector<int64_t> depth(parts);
  bool scanned = false;
  std::atomic<bool> finished{false};
  std::vector<ItemRun*> order;
  order.reserve(parts);
  // The first time all have scanned: each part's state; the second time,
  // all have found their starts: the runs' stops.
  const auto plan = [&]() noexcept {
    if (!scanned) {
      scanned = true;
      bool in = false;
      int64_t d = 0;
      for (size_t k = 0; k < parts; ++k) {
        in_string[k] = in;
        depth[k] = d;
        d += in ? shapes[k].depth_if_inside : shapes[k].depth_if_outside;
        in = in != shapes[k].odd_quotes;
      }
      return;
    }
    size_t stop = kNoRun;
    for (size_t k = parts; k-- > 1;) {
      if (!found[k]) continue;
      runs[k].start = found[k]->first;
      runs[k].depth = found[k]->second;
      runs[k].stop = stop;
      stop = runs[k].start;
    }
    for (size_t k = 1; k < parts; ++k) {
      if (found[k]) order.push_back(&runs[k]);
    }
  };
  std::barrier sync(std::ptrdiff_t(parts), plan);
  const auto find = [&](size_t k) {
    if (k > 0 && depth[k] > 0)
      found[k] = FindItemStart(text, from[k], from[k + 1], in_string[k], depth[k]);
  };
  const auto work = [&](size_t k) {
    shapes[k] = ScanPart(text, from[k], from[k + 1]);
    sync.arrive_and_wait();
    find(k);
    sync.arrive_and_wait();
    std::optional<detail::ArenaScope> arena;
    if (found[k] && text.size() >= kArenaText) arena.emplace();
    std::optional<JsonReader> reader;
    for (ItemRun* run = found[k] ? &runs[k] : nullptr; run != nullptr;) {
      ItemRun* next = nullptr;
      try {
        if (!reader) reader.emplace(text, options);
        reader->ReadRun(*run, finished);
        next = run->next.get();
      } catch (const std::bad_alloc&) {
        run->ok = false;  // the calling thread reads these items itself
        run->next.reset();
      }
      run->done.store(true, std::memory_order_release);
      run->done.notify_one();
      run = next;
    }
    if (!found[k]) {
      runs[k].done.store(true, std::memory_order_release);
      runs[k].done.notify_one();
    }
  };
  // Stops the runs left and waits for their threads with every return.
  struct Threads {
    std::atomic<bool>& finished;
    std::vector<std::jthread> threads;
    ~Threads() { finished.store(true, std::memory_order_relaxed); }
  } threads{finished, {}};
  threads.threads.reserve(parts - 1);
  size_t started = 1;
  try {
    for (; started < parts; ++started) threads.threads.emplace_back(work, started);
  } catch (const std::system_error&) {
    // Parts without a thread read nothing ahead; the barrier stops waiting for them.
    for (size_t k = started; k < parts; ++k) sync.arrive_and_drop();
  }
  shapes[0] = ScanPart(text, from[0], from[1]);
  sync.arrive_and_wait();
  sync.arrive_and_wait();
  JsonReader reader(text, options);
  reader.TakeRuns(std::move(order));
  return reader.Read();
}

template <class J>
Value FromJsonT(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value::Null();
    case nlohmann::json::value_t::boolean:
      return Value::Bool(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::Int(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.template get<uint64_t>();
      if (u <= uint64_t(INT64_MAX)) return Value::Int(int64_t(u));
      return Value::Num(*Number::Parse(std::to_string(u)));
    }
    case nlohmann::json::value_t::number_float:
      return Value::Num(Number::FromDouble(j.template get<double>()));
    case nlohmann::json::value_t::string:
      return Value::Str(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromJsonT(e));
      return Value::Array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<Field> fields;
      fields.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it)
        fields.emplace_back(Value::Str(it.key()), FromJsonT(it.value()));
      return Value::Object(std::move(fields));
    }
    default:
      return Value::Null();
  }
}

}  // namespace

void AppendUtf8(uint32_t cp, std::string* out) { base::AppendUtf8(*out, cp); }

base::Result<Value> ParseJson(std::string_view text, bool allow_trailing) {
  return ParseJson(text, {.allow_trailing = allow_trailing});
}

base::Result<Value> ParseJson(std::string_view text, const JsonReadOptions& options) {
  std::optional<detail::ArenaScope> arena;
  if (text.size() < kArenaText) return JsonReader(text, options).Read();
  const size_t processors = size_t(base::UsableProcessors());
  if (text.size() >= kSpreadText && processors > 1) {
    // Every thread faults in its own blocks: no thread to fill them ahead.
    arena.emplace(false);
    return ReadSpread(text, options,
                      std::min({processors, size_t(kMaxSpread), text.size() / kSpreadPart}));
  }
  arena.emplace(processors > 1);
  return JsonReader(text, options).Read();
}

namespace detail {

base::Result<Value> ParseJsonSpread(std::string_view text, const JsonReadOptions& options,
                                    int parts) {
  std::optional<ArenaScope> arena;
  if (text.size() >= kArenaText) arena.emplace();
  if (parts < 2 || text.size() < size_t(parts)) return JsonReader(text, options).Read();
  return ReadSpread(text, options, size_t(parts));
}

}  // namespace detail

Value FromJson(const nlohmann::json& j) { return FromJsonT(j); }
Value FromJson(const nlohmann::ordered_json& j) { return FromJsonT(j); }

std::string CoerceUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      ok = (d >> 6) == 2;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are invalid too.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

nlohmann::json ToJson(const Value& v) {
  if (!v) return nullptr;
  switch (v.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kNumber: {
      const Number& n = v.AsNumber();
      if (n.IsSmall()) return n.Small();
      return nlohmann::json::parse(n.ToString(), nullptr, false);
    }
    case Kind::kString:
      return CoerceUtf8(v.StringView());
    case Kind::kArray:
    case Kind::kSet: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.Items()) a.push_back(ToJson(e));
      return a;
    }
    case Kind::kObject: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.Fields())
        o[k.Is(Kind::kString) ? CoerceUtf8(k.StringView()) : CoerceUtf8(k.ToString())] = ToJson(e);
      return o;
    }
  }
  return nullptr;
}

}  // namespace rego
