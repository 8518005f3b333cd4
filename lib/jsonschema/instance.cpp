/*
 * Reads JSON values through one small handle: an Instance pairs a table of functions with an
 * opaque node pointer, and its calls go through that table. One table reads base::Json trees in
 * place, the other reads a Document, whose values lie in flat arrays and name their children by
 * index. DocumentParser fills those arrays in one recursive pass over the text, checking syntax
 * and UTF-8 as it goes. Document::Parse keeps the text, and strings point into it; ParseOutline
 * copies what it keeps and can drop the contents of chosen locations. The handles own nothing, so
 * the tree or Document behind them must outlive them.
 */
#include "jsonschema/instance.h"

#include <fmt/core.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <new>
#include <span>

#include "base/utf8.h"

namespace jsonschema {

// The switch has no default label, so a compiler can warn when a new Kind lacks a name. kInvalid
// and values outside the enum both end at "invalid".
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kInvalid:
      break;
  }
  return "invalid";
}

Instance Instance::Find(std::string_view key) const {
  // A table may leave `find` null; the search below then compares keys in order.
  if (ops_->find) {
    const void* m = ops_->find(node_, key);
    return m ? Instance(ops_, m) : Instance();
  }
  // The kind is not checked here, so the value must be an object: an array has a size too, but no
  // keys. The first match wins, and a missing key gives a default Instance, as above.
  size_t n = Size();
  for (size_t i = 0; i < n; ++i) {
    if (Key(i) == key) return Member(i);
  }
  return {};
}

// ---- base::Json ----

namespace {

const base::Json& J(const void* n) { return *static_cast<const base::Json*>(n); }

Kind JsonKind(const void* n) {
  const base::Json& j = J(n);
  switch (j.type()) {
    case base::Json::value_t::null:
      return Kind::kNull;
    case base::Json::value_t::boolean:
      return Kind::kBoolean;
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
      return Kind::kNumber;
    case base::Json::value_t::number_float:
      // NaN and the infinities can sit in a double but have no JSON form, so such a number counts
      // as invalid.
      return std::isfinite(j.get<double>()) ? Kind::kNumber : Kind::kInvalid;
    case base::Json::value_t::string:
      return Kind::kString;
    case base::Json::value_t::array:
      return Kind::kArray;
    case base::Json::value_t::object:
      return Kind::kObject;
    default:
      return Kind::kInvalid;
  }
}

// Visits the whole tree unless it meets an invalid value. The vector holds the values still to be
// looked at; for an object the loop pushes the member values.
bool JsonAllJson(const void* n) {
  // Iterative: a hostile tree may be deep.
  std::vector<const base::Json*> stack{&J(n)};
  while (!stack.empty()) {
    const base::Json* j = stack.back();
    stack.pop_back();
    if (JsonKind(j) == Kind::kInvalid) return false;
    if (j->is_structured()) {
      for (const auto& c : *j) stack.push_back(&c);
    }
  }
  return true;
}

const InstanceOps kJsonOps = {
    JsonKind,
    [](const void* n) { return J(n).get<bool>(); },
    [](const void* n) -> std::string_view { return J(n).get_ref<const std::string&>(); },
    [](const void* n, std::string& scratch) -> std::string_view {
      // The tree holds a number, not its text, so the text is written to the caller's buffer. The
      // view returned lasts only until that buffer changes.
      scratch = J(n).dump();
      return scratch;
    },
    [](const void* n) -> size_t { return J(n).is_structured() ? J(n).size() : 0; },
    [](const void* n, size_t i) -> const void* { return &J(n)[i]; },
    [](const void* n, size_t i) -> std::string_view {
      // Adding `i` to begin() needs random-access iterators, so this compiles only while the
      // object type keeps its members in a sequence; a std::map would not do.
      return (J(n).get_ref<const base::Json::object_t&>().begin() + i)->first;
    },
    [](const void* n, size_t i) -> const void* {
      return &(J(n).get_ref<const base::Json::object_t&>().begin() + i)->second;
    },
    JsonAllJson,
};

}  // namespace

// Keeps the address of `j`, not a copy. A temporary passed here leaves the Instance dangling once
// the statement ends.
Instance FromJson(const base::Json& j) { return {&kJsonOps, &j}; }

// ---- Document ----

namespace detail {

namespace {
// 2 MiB. It is both the size from which blocks are mapped and the unit their length is rounded up
// to.
constexpr size_t kHugePage = 2 << 20;
}

// Small blocks come from operator new, larger ones from mmap. Mapped memory starts zeroed and the
// other does not, so callers must not count on zeros.
void* AllocateBlock(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  // Rounds up to whole units: 3 MiB becomes 4 MiB, and exactly 2 MiB stays as it is.
  size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not a null pointer. The madvise call below is a
  // hint, so its result does not matter.
  if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(p, len, MADV_HUGEPAGE);
#endif
  return p;
}

// `bytes` must be the number given to AllocateBlock: it decides which way the block was obtained,
// and the mapped length is computed from it again.
void FreeBlock(void* p, size_t bytes) {
  if (bytes < kHugePage) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, (bytes + kHugePage - 1) / kHugePage * kHugePage);
}

}  // namespace detail

namespace {

// Hollow locations as JSON pointer segments ("~1" is "/", "~0" is "~").
std::vector<std::vector<std::string>> PointerSegments(std::span<const std::string_view> pointers) {
  std::vector<std::vector<std::string>> out;
  for (std::string_view p : pointers) {
    std::vector<std::string>& segs = out.emplace_back();
    while (!p.empty()) {
      // Dropped without a look, so a non-empty pointer must begin with "/".
      p.remove_prefix(1);  // the "/"
      size_t slash = p.find('/');
      std::string_view raw = p.substr(0, slash);
      std::string& seg = segs.emplace_back();
      for (size_t i = 0; i < raw.size(); ++i) {
        // Both escapes are decoded in one pass. "~01" becomes "~1"; replacing "~0" first and "~1"
        // after it would wrongly give "/". A "~" before anything else stays as it is.
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          seg += raw[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          seg += raw[i];
        }
      }
      p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    }
  }
  return out;
}

}  // namespace

// One parser for both readers. The outline reader (kOutline) copies what it
// keeps instead of pointing into the text, and tracks which hollow
// locations the path to the current value can still reach; the checks and
// their errors are the same code.
template <bool kOutline>
class DocumentParser {
 public:
  DocumentParser(Document& doc, std::string_view text, size_t max_depth)
      : doc_(doc),
        begin_(text.data()),
        p_(text.data()),
        end_(p_ + text.size()),
        max_depth_(max_depth) {}

  // Outline reader only: the values at these locations keep no members or
  // items (at most 64 locations).
  void SetHollow(std::span<const std::string_view> pointers) {
    // A location is one bit of the 64-bit `live` masks, hence the cut. Call this before Run, which
    // builds the first mask from the list.
    hollow_ = PointerSegments(pointers.first(std::min<size_t>(pointers.size(), 64)));
  }

  base::Status Run() {
    if constexpr (!kOutline) {
      // Estimates from typical documents; growing past them costs copies only.
      const size_t size = static_cast<size_t>(end_ - p_);
      // For 1200 bytes of text this reserves 116 nodes, 91 members and 34 items.
      doc_.nodes_.reserve(size / 12 + 16);
      doc_.members_.reserve(size / 16 + 16);
      doc_.items_.reserve(size / 64 + 16);
    }
    // A UTF-8 byte-order mark before the value is no part of it (RFC 8259
    // lets a reader ignore one, and editors on Windows write it).
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    SkipWs();
    uint64_t live = 0;
    bool hollow = false;
    if constexpr (kOutline) {
      // At the root no location has been ruled out, so the bit of every one is set.
      for (size_t i = 0; i < hollow_.size(); ++i) {
        if (hollow_[i].empty()) hollow = true;  // the root itself
        live |= uint64_t{1} << i;
      }
    }
    TRY(Value(0, live, hollow));
    SkipWs();
    // Value stops at the first byte it cannot use, so this catches what is left over, as in "1 2"
    // or "truex".
    if (p_ != end_) return Error("unexpected text after the value");
    return base::Ok();
  }

 private:
  base::Status Error(std::string_view what) const {
    // Line and column of the failure help with hand-written schemas.
    size_t line = 1, col = 1;
    for (const char* q = begin_; q < p_ && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return base::Failf("invalid JSON at line {}, column {}: {}", line, col, what);
  }

  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Inside a hollow value nothing is stored and the result is 0. That is also the index of the
  // root, so callers must test `skip_` before writing to the node, or they would overwrite the
  // root.
  uint32_t NewNode(Kind k) {
    if constexpr (kOutline) {
      if (skip_) return 0;
    }
    doc_.nodes_.push_back(Document::Node{k, false, 0, 0, &doc_, {}});
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }

  // A text the document holds: the outline reader keeps a copy of it.
  std::string_view Kept(std::string_view s) {
    // The caller's text may be gone once the outline is built, so a view into it must not be
    // stored. The views returned here rely on `decoded_` not moving its strings as it grows.
    if constexpr (kOutline) {
      if (skip_) return {};
      return doc_.decoded_.emplace_back(s);
    }
    return s;
  }

  // Which of the hollow locations live at a value at `depth` stay live at
  // its member or item `name` (an item's index in decimal), and whether one
  // of them ends there: the value there is hollow.
  uint64_t Step(uint64_t live, size_t depth, std::string_view name, bool& hollow) const {
    uint64_t next = 0;
    // `m &= m - 1` clears the lowest set bit, so the loop runs once for each live location.
    for (uint64_t m = live; m; m &= m - 1) {
      size_t i = static_cast<size_t>(__builtin_ctzll(m));
      const std::vector<std::string>& segs = hollow_[i];
      if (segs.size() <= depth) continue;
      if (segs[depth] != "*" && segs[depth] != name) continue;
      if (segs.size() == depth + 1) hollow = true;
      next |= uint64_t{1} << i;
    }
    return next;
  }

  // Reads the value at `depth`; `live` and `hollow` as Step gives them.
  base::Result<uint32_t> Value(size_t depth, uint64_t live, bool hollow) {
    if (p_ >= end_) return base::Fail(Error("unexpected end of text").error());
    switch (*p_) {
      case '{':
        // Only containers take `hollow`; a string, number or literal at a hollow location is kept
        // in full.
        return Object(depth, live, hollow);
      case '[':
        return Array(depth, live, hollow);
      case '"': {
        std::string_view s = TRY(String());
        uint32_t n = NewNode(Kind::kString);
        if (!kOutline || !skip_) doc_.nodes_[n].text = Kept(s);
        return n;
      }
      case 't':
        return Literal("true", Kind::kBoolean, true);
      case 'f':
        return Literal("false", Kind::kBoolean, false);
      case 'n':
        return Literal("null", Kind::kNull, false);
      default:
        return Number();
    }
  }

  base::Result<uint32_t> Literal(std::string_view word, Kind k, bool b) {
    // Only the word itself is compared. Text running on after it, as in "nullx", is left for the
    // caller to reject.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()))
      return base::Fail(Error("unexpected character").error());
    p_ += word.size();
    uint32_t n = NewNode(k);
    if (!kOutline || !skip_) doc_.nodes_[n].boolean = b;
    return n;
  }

  // Checks the grammar and keeps the number as written, so no digits are lost to a conversion.
  // After a leading 0 the integer part ends: "01" reads as 0, and the caller then fails on the
  // "1".
  base::Result<uint32_t> Number() {
    const char* start = p_;
    auto digits = [&] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - d;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (digits() == 0) {
      return base::Fail(Error("unexpected character").error());
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return base::Fail(Error("digits expected after '.'").error());
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return base::Fail(Error("digits expected in exponent").error());
    }
    uint32_t n = NewNode(Kind::kNumber);
    if (!kOutline || !skip_) doc_.nodes_[n].text = Kept(std::string_view(start, p_ - start));
    return n;
  }

  // Returns a view into the text when there is no escape, otherwise a view of a decoded copy.
  // While `skip_` is set that copy is `scratch_`, which the next string with an escape overwrites.
  base::Result<std::string_view> String() {
    ++p_;  // opening quote
    const char* start = p_;
    // Fast path: no escapes.
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        std::string_view s(start, p_ - start);
        ++p_;
        return s;
      }
      // The part before the first backslash is already checked; it seeds the copy below, and
      // decoding goes on from the backslash.
      if (c == '\\') break;
      if (c < 0x20) return base::Fail(Error("control character in string").error());
      if (c >= 0x80) {
        size_t len = base::Utf8SequenceLength(std::string_view(p_, size_t(end_ - p_)), 0);
        if (len == 0) return base::Fail(Error("invalid UTF-8 in string").error());
        p_ += len;
      } else {
        ++p_;
      }
    }
    if (p_ >= end_) return base::Fail(Error("unterminated string").error());
    std::string& out = kOutline && skip_ ? scratch_.assign(start, p_ - start)
                                         : doc_.decoded_.emplace_back(start, p_ - start);
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return std::string_view(out);
      }
      if (c < 0x20) return base::Fail(Error("control character in string").error());
      if (c == '\\') {
        // A backslash as the last byte has nothing to escape, so the string is reported as
        // unterminated.
        if (p_ + 1 >= end_) break;
        const base::JsonEscape e =
            base::AppendJsonEscape(out, std::string_view(p_, size_t(end_ - p_)));
        if (e.length == 0) return base::Fail(Error("bad escape in string").error());
        p_ += e.length;
        continue;
      }
      if (c >= 0x80) {
        size_t len = base::Utf8SequenceLength(std::string_view(p_, size_t(end_ - p_)), 0);
        if (len == 0) return base::Fail(Error("invalid UTF-8 in string").error());
        out.append(p_, len);
        p_ += len;
      } else {
        out += static_cast<char>(c);
        ++p_;
      }
    }
    return base::Fail(Error("unterminated string").error());
  }

  base::Result<uint32_t> Array(size_t depth, uint64_t live, bool hollow) {
    // The root is at depth 0: a limit of 1 accepts "[1]" and refuses "[[1]]". As each level is a
    // nested call, the limit also bounds the use of the call stack.
    if (depth >= max_depth_) return base::Fail(Error("nesting too deep").error());
    ++p_;
    uint32_t n = NewNode(Kind::kArray);
    // All open arrays share one stack, and `mark` is where this one's items begin. An inner array
    // removes its own items before it returns, so those from `mark` on belong to this array alone.
    size_t mark = item_stack_.size();
    // A failure ends the whole parse, so only the way out of the loop below
    // needs to undo this.
    if constexpr (kOutline) skip_ += hollow;
    SkipWs();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (size_t index = 0;; ++index) {
        SkipWs();
        bool item_hollow = false;
        uint64_t next = 0;
        if constexpr (kOutline) {
          // The index is turned into text only while some location can still match, which spares
          // most items the cost.
          if (live) next = Step(live, depth, std::to_string(index), item_hollow);
        }
        // In "[1,]" the "]" after the comma arrives here as a value and fails as an unexpected
        // character.
        uint32_t v = TRY(Value(depth + 1, next, item_hollow));
        if (!kOutline || !skip_) item_stack_.push_back(v);
        SkipWs();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          break;
        }
        return base::Fail(Error("expected ',' or ']'").error());
      }
    }
    if constexpr (kOutline) {
      // Undone before the test, so the hollow array itself gets its empty range below. If `skip_`
      // is still set, an outer value is hollow and `n` is not a real node.
      skip_ -= hollow;
      if (skip_) return n;
    }
    // Taken only now: reading the items adds nodes, which may move the vector and would invalidate
    // an earlier reference.
    auto& node = doc_.nodes_[n];
    node.first = static_cast<uint32_t>(doc_.items_.size());
    node.count = static_cast<uint32_t>(item_stack_.size() - mark);
    // Items are copied out when their array closes, so they lie side by side. For "[1,[2,3],4]"
    // the inner array stores nodes 3 and 4 as items 0 and 1, and the outer one stores nodes 1, 2
    // and 5 from position 2 on.
    doc_.items_.insert(doc_.items_.end(), item_stack_.begin() + mark, item_stack_.end());
    item_stack_.resize(mark);
    return n;
  }

  base::Result<uint32_t> Object(size_t depth, uint64_t live, bool hollow) {
    if (depth >= max_depth_) return base::Fail(Error("nesting too deep").error());
    ++p_;
    uint32_t n = NewNode(Kind::kObject);
    size_t mark = member_stack_.size();
    if constexpr (kOutline) skip_ += hollow;  // as in Array
    SkipWs();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        SkipWs();
        if (p_ >= end_ || *p_ != '"') return base::Fail(Error("expected a member name").error());
        std::string_view key = TRY(String());
        SkipWs();
        if (p_ >= end_ || *p_ != ':') return base::Fail(Error("expected ':'").error());
        ++p_;
        SkipWs();
        bool member_hollow = false;
        uint64_t next = 0;
        if constexpr (kOutline) {
          // Must come before the value is read: in a hollow object `key` may be a view of
          // `scratch_`, which strings inside the value can overwrite.
          if (live) next = Step(live, depth, key, member_hollow);
        }
        uint32_t v = TRY(Value(depth + 1, next, member_hollow));
        if (!kOutline || !skip_) {
          if constexpr (kOutline) key = Kept(key);
          // A repeated name keeps its last value, as most readers do.
          bool replaced = false;
          if (member_stack_.size() - mark < 64) {
            for (size_t i = mark; i < member_stack_.size(); ++i) {
              if (member_stack_[i].key == key) {
                // The member keeps its first position: {"a":1,"b":2,"a":3} reads as a = 3, then b
                // = 2. The node of the 1 stays in the document with nothing pointing to it.
                member_stack_[i].value = v;
                replaced = true;
                break;
              }
            }
          }
          if (!replaced) member_stack_.push_back({key, v});
        }
        SkipWs();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        return base::Fail(Error("expected ',' or '}'").error());
      }
    }
    if constexpr (kOutline) {
      skip_ -= hollow;
      if (skip_) return n;
    }
    // The same scheme as in Array, with name and value pairs in `members_`.
    auto& node = doc_.nodes_[n];
    node.first = static_cast<uint32_t>(doc_.members_.size());
    node.count = static_cast<uint32_t>(member_stack_.size() - mark);
    doc_.members_.insert(doc_.members_.end(), member_stack_.begin() + mark, member_stack_.end());
    member_stack_.resize(mark);
    return n;
  }

  Document& doc_;
  const char* begin_;
  const char* p_;
  // Initialized from `p_`, so it must stay declared after it.
  const char* end_;
  size_t max_depth_;
  std::vector<uint32_t> item_stack_;
  std::vector<Document::MemberRef> member_stack_;
  // Outline reader: the hollow locations, how many hollow values enclose
  // the current one (nothing is kept while any does), and a string's
  // decoding there.
  std::vector<std::vector<std::string>> hollow_;
  size_t skip_ = 0;
  std::string scratch_;
};

// The node pointer alone is enough to reach children, because a node carries the address of its
// Document. That Document must therefore stay where it was when it was parsed.
struct DocumentOps {
  static const Document::Node& N(const void* n) { return *static_cast<const Document::Node*>(n); }
  static const Document::Node* Item(const void* n, size_t i) {
    const Document::Node& x = N(n);
    return &x.doc->nodes_[x.doc->items_[x.first + i]];
  }
  static const Document::MemberRef& Member(const void* n, size_t i) {
    const Document::Node& x = N(n);
    return x.doc->members_[x.first + i];
  }
  // The entry that kJsonOps fills with JsonAllJson is left out: the parser creates no node of kind
  // kInvalid.
  static constexpr InstanceOps kOps = {
      [](const void* n) { return N(n).kind; },
      [](const void* n) { return N(n).boolean; },
      [](const void* n) { return N(n).text; },
      [](const void* n, std::string&) { return N(n).text; },
      [](const void* n) -> size_t { return N(n).count; },
      [](const void* n, size_t i) -> const void* { return Item(n, i); },
      [](const void* n, size_t i) { return Member(n, i).key; },
      [](const void* n, size_t i) -> const void* { return &N(n).doc->nodes_[Member(n, i).value]; },
  };
};

base::Result<std::shared_ptr<const Document>> Document::Parse(std::string text, Limits limits) {
  auto doc = std::make_shared<Document>();
  // Moved in before the parser takes pointers. A short string may hold its characters inside the
  // object itself, so views of the argument would not survive the move.
  doc->text_ = std::move(text);
  DocumentParser<false> parser(*doc, doc->text_, limits.max_depth);
  TRY(parser.Run());
  return std::shared_ptr<const Document>(std::move(doc));
}

base::Result<std::shared_ptr<const Document>> Document::ParseOutline(
    std::string_view text, Limits limits, std::span<const std::string_view> hollow) {
  auto doc = std::make_shared<Document>();
  DocumentParser<true> parser(*doc, text, limits.max_depth);
  // With the location "/a", the text {"a":[1,2],"b":3} gives an empty array for "a" and 3 for "b".
  // The dropped items are still checked for syntax.
  parser.SetHollow(hollow);
  TRY(parser.Run());
  return std::shared_ptr<const Document>(std::move(doc));
}

// The outermost value gets its node before any child does, so it is node 0. The Instance holds no
// share of the Document; the caller must keep the shared_ptr.
Instance Document::Root() const { return {&DocumentOps::kOps, &nodes_[0]}; }

}  // namespace jsonschema
