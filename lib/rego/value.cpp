#include "rego/value.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "rego/value_arena.h"

namespace rego {

namespace detail {
struct BoolNode : Node {
  explicit BoolNode(bool v) : Node(Kind::kBool), b(v) {}
  bool b;
};
struct NumberNode : Node {
  explicit NumberNode(Number v) : Node(Kind::kNumber), n(std::move(v)) {}
  Number n;
};
// A string node's form: its own std::string, its text packed after the
// node (the std::string made on demand), or a text made on first read.
enum StringForm : uint8_t { kOwned, kPacked, kLazy };
// Set in `form` on the nodes an ArenaScope's block holds.
constexpr uint8_t kInArena = 0x80;
struct StringNode : Node {
  explicit StringNode(std::string v) : Node(Kind::kString, kOwned), s(std::move(v)) {}
  std::string s;
};
struct PackedStringNode : Node {
  explicit PackedStringNode(size_t n) : Node(Kind::kString, kPacked) { aux = uint16_t(n); }
  ~PackedStringNode() { delete made.load(std::memory_order_relaxed); }
  std::string_view Text() const { return {reinterpret_cast<const char*>(this + 1), aux}; }
  const std::string& Made() const {
    if (const std::string* m = made.load(std::memory_order_acquire)) return *m;
    auto* fresh = new std::string(Text());
    std::string* expected = nullptr;
    if (made.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread made it first
    return *expected;
  }
  mutable std::atomic<std::string*> made{nullptr};
};
constexpr size_t kMaxPacked = UINT16_MAX;
struct LazyStringNode : Node {
  LazyStringNode(std::function<std::string()> m, size_t n)
      : Node(Kind::kString, kLazy), make(std::move(m)), size(n) {}
  const std::string& Text() const {
    std::call_once(once, [this] { s = make(); });
    return s;
  }
  std::function<std::string()> make;
  size_t size;  // the text's length when known before it is made, else npos
  mutable std::once_flag once;
  mutable std::string s;
};
// Arrays, sets and objects keep their members right after the node, in
// the same block: one allocation and no vector header per container.
template <class T>
struct MembersNode : Node {
  MembersNode(Kind k, size_t n) : Node(k), size(n) {}
  T* Data() { return reinterpret_cast<T*>(this + 1); }
  const T* Data() const { return reinterpret_cast<const T*>(this + 1); }
  static size_t Bytes(size_t n) { return sizeof(MembersNode) + n * sizeof(T); }
  // Moves `n` members from `from` into a fresh node, in the open arena
  // when there is one.
  static const MembersNode* Make(Kind k, T* from, size_t n) {
    void* at = nullptr;
    if (ArenaScope* arena = ArenaScope::Current()) at = arena->Cut(Bytes(n));
    auto* p = new (at ? at : ::operator new(Bytes(n))) MembersNode(k, n);
    if (at) p->form |= kInArena;
    T* to = p->Data();
    for (size_t i = 0; i < n; ++i) new (to + i) T(std::move(from[i]));
    return p;
  }
  // The memory goes back to the heap unless an arena's block holds it.
  static void Destroy(const MembersNode* c) {
    auto* p = const_cast<MembersNode*>(c);
    const size_t n = p->size;
    const bool in_arena = p->form & kInArena;
    for (size_t i = 0; i < n; ++i) p->Data()[i].~T();
    p->~MembersNode();
    if (!in_arena) ::operator delete(p, Bytes(n));
  }
  size_t size;
};
using ItemsNode = MembersNode<Value>;
using ObjectNode = MembersNode<Field>;
static_assert(sizeof(ItemsNode) % alignof(Value) == 0 && sizeof(ObjectNode) % alignof(Field) == 0);
}  // namespace detail

using namespace detail;

// ---- arena ----

namespace {
// Blocks are huge pages of their own, aligned to their size, so a node
// finds its block's header by masking its address. (Aligned blocks from
// the heap leave gaps beside them that huge pages fill in.) The header
// counts the block's live nodes, plus a bias while the arena still cuts
// from the block.
constexpr size_t kArenaBlock = 2 << 20;
constexpr size_t kMaxArenaNode = 4 << 10;  // bigger nodes would waste a block's tail
constexpr int64_t kArenaBias = int64_t(1) << 62;
struct ArenaBlock {
  explicit ArenaBlock(int64_t n) : live(n) {}
  std::atomic<int64_t> live;
};
static_assert(sizeof(ArenaBlock) % 8 == 0);

thread_local ArenaScope* current_arena = nullptr;

char* MapBlock() {
  // Twice the size, to cut an aligned block out of it.
  void* p =
      ::mmap(nullptr, 2 * kArenaBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kArenaBlock - 1) & ~uintptr_t(kArenaBlock - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  if (const uintptr_t tail = start + 2 * kArenaBlock - (aligned + kArenaBlock); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + kArenaBlock), tail);
  char* block = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(block, kArenaBlock, MADV_HUGEPAGE);
#endif
  return block;
}

// Fresh blocks are faulted in whole: with huge pages, the kernel zeroes the
// block at the first touch.
void FaultIn(char* block) {
#ifdef MADV_POPULATE_WRITE
  if (::madvise(block, kArenaBlock, MADV_POPULATE_WRITE) == 0) return;
#endif
  for (size_t at = 0; at < kArenaBlock; at += 4096) static_cast<volatile char*>(block)[at] = 0;
}

void DropFromBlock(ArenaBlock* b, int64_t n) {
  if (b->live.fetch_sub(n, std::memory_order_acq_rel) != n) return;
  b->~ArenaBlock();
  ::munmap(static_cast<void*>(b), kArenaBlock);
}

// A node of an arena has died: its block may go.
void DropArenaNode(const Node* n) {
  DropFromBlock(
      reinterpret_cast<ArenaBlock*>(reinterpret_cast<uintptr_t>(n) & ~uintptr_t(kArenaBlock - 1)),
      1);
}
}  // namespace

namespace detail {

// Maps and faults in an arena's next blocks on a thread of its own, a few
// ahead of the reader: zeroing a fresh huge page costs about as much as
// filling it with nodes, and the reader need not wait for it.
class BlockFiller {
 public:
  BlockFiller() : thread_([this] { Run(); }) {}
  ~BlockFiller() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (char* b : ready_) ::munmap(b, kArenaBlock);
  }
  BlockFiller(const BlockFiller&) = delete;
  BlockFiller& operator=(const BlockFiller&) = delete;

  // A block faulted in already, or null when none is ready yet.
  char* Take() {
    char* b = nullptr;
    {
      std::lock_guard lock(mu_);
      if (ready_.empty()) return nullptr;
      b = ready_.front();
      ready_.pop_front();
    }
    cv_.notify_one();
    return b;
  }

 private:
  static constexpr size_t kAheadBlocks = 2;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || ready_.size() < kAheadBlocks; });
      if (stop_) return;
      lock.unlock();
      char* b = nullptr;
      try {
        b = MapBlock();
      } catch (const std::bad_alloc&) {
        return;  // the reader maps its own blocks, and fails there if it must
      }
      FaultIn(b);
      lock.lock();
      ready_.push_back(b);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char*> ready_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

ArenaScope::ArenaScope(bool fill_ahead) : outer_(current_arena) {
  if (fill_ahead) filler_ = new BlockFiller();
  current_arena = this;
}

ArenaScope::~ArenaScope() {
  Retire();
  delete filler_;
  current_arena = outer_;
}

ArenaScope* ArenaScope::Current() { return current_arena; }

void* ArenaScope::Cut(size_t bytes) {
  if (bytes > kMaxArenaNode) return nullptr;
  if (size_t(end_ - next_) < bytes) {
    Retire();
    block_ = filler_ ? filler_->Take() : nullptr;
    if (!block_) block_ = MapBlock();
    new (block_) ArenaBlock(kArenaBias);
    next_ = block_ + sizeof(ArenaBlock);
    end_ = block_ + kArenaBlock;
  }
  void* at = next_;
  next_ += bytes;
  ++made_;
  return at;
}

void ArenaScope::Retire() {
  if (!block_) return;
  DropFromBlock(reinterpret_cast<ArenaBlock*>(block_), kArenaBias - made_);
  block_ = next_ = end_ = nullptr;
  made_ = 0;
}

}  // namespace detail

namespace {
// Singletons live forever: their count starts high so it never reaches zero.
template <class N, class... A>
const N* Immortal(A... a) {
  static N* n = [&] {
    N* p = new N(a...);
    p->refs.store(1 << 30);
    return p;
  }();
  return n;
}
const Node* NullNode() {
  static Node* n = [] {
    Node* p = new Node(Kind::kNull);
    p->refs.store(1 << 30);
    return p;
  }();
  return n;
}
const BoolNode* TrueNode() {
  static BoolNode* n = [] {
    auto* p = new BoolNode(true);
    p->refs.store(1 << 30);
    return p;
  }();
  return n;
}
const BoolNode* FalseNode() {
  static BoolNode* n = [] {
    auto* p = new BoolNode(false);
    p->refs.store(1 << 30);
    return p;
  }();
  return n;
}
// The empty array, set and object: a big document can hold millions of
// them (a scanner's empty results), and one node serves them all.
template <class T>
const MembersNode<T>* EmptyNode(Kind k) {
  auto* p = new MembersNode<T>(k, 0);
  p->refs.store(1 << 30);
  return p;
}
const ItemsNode* EmptyItems(Kind k) {
  static const ItemsNode* array = EmptyNode<Value>(Kind::kArray);
  static const ItemsNode* set = EmptyNode<Value>(Kind::kSet);
  return k == Kind::kSet ? set : array;
}
const ObjectNode* EmptyObject() {
  static const ObjectNode* n = EmptyNode<Field>(Kind::kObject);
  return n;
}
const std::string kNoString;
const Number kZero;
}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kSet:
      return "set";
  }
  return "?";
}

void Value::Unref() {
  if (!n_) return;
  if (n_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const Node* node = n_;
  const bool in_arena = node->form & kInArena;
  switch (n_->kind) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      delete static_cast<const BoolNode*>(n_);
      break;
    case Kind::kNumber:
      delete static_cast<const NumberNode*>(n_);
      break;
    case Kind::kString:
      if ((n_->form & ~kInArena) == kPacked) {
        auto* p = static_cast<const PackedStringNode*>(n_);
        const size_t bytes = sizeof(PackedStringNode) + p->aux;
        p->~PackedStringNode();
        if (!in_arena) ::operator delete(const_cast<PackedStringNode*>(p), bytes);
      } else if (n_->form == kLazy) {
        delete static_cast<const LazyStringNode*>(n_);
      } else {
        delete static_cast<const StringNode*>(n_);
      }
      break;
    case Kind::kArray:
    case Kind::kSet:
      ItemsNode::Destroy(static_cast<const ItemsNode*>(n_));
      break;
    case Kind::kObject:
      ObjectNode::Destroy(static_cast<const ObjectNode*>(n_));
      break;
  }
  if (in_arena) DropArenaNode(node);
  n_ = nullptr;
}

Value Value::Null() { return Value(NullNode()); }
Value Value::Bool(bool b) { return Value(b ? TrueNode() : FalseNode()); }
Value Value::Num(Number n) { return Value(new NumberNode(std::move(n))); }
Value Value::Str(std::string s) { return Value(new StringNode(std::move(s))); }
Value Value::PackedStr(std::string_view s) {
  if (s.size() > kMaxPacked) return Str(std::string(s));
  const size_t bytes = sizeof(PackedStringNode) + s.size();
  void* at = nullptr;
  if (ArenaScope* arena = ArenaScope::Current()) at = arena->Cut((bytes + 7) & ~size_t(7));
  auto* p = new (at ? at : ::operator new(bytes)) PackedStringNode(s.size());
  if (at) p->form |= kInArena;
  if (!s.empty()) std::memcpy(reinterpret_cast<char*>(p + 1), s.data(), s.size());
  return Value(p);
}
Value Value::LazyStr(std::function<std::string()> make) {
  return Value(new LazyStringNode(std::move(make), std::string::npos));
}
Value Value::LazyStr(std::function<std::string()> make, size_t size) {
  return Value(new LazyStringNode(std::move(make), size));
}
Value Value::Array(std::vector<Value> items) { return ArrayOf(items); }
Value Value::ArrayOf(std::span<Value> items) {
  if (items.empty()) return Value(EmptyItems(Kind::kArray));
  return Value(ItemsNode::Make(Kind::kArray, items.data(), items.size()));
}
Value Value::Set(std::vector<Value> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return SortedSet(std::move(items));
}
Value Value::SortedSet(std::vector<Value> items) {
  if (items.empty()) return Value(EmptyItems(Kind::kSet));
  return Value(ItemsNode::Make(Kind::kSet, items.data(), items.size()));
}
Value Value::Object(std::vector<Field> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.first < b.first; });
  // Keep the last of equal keys.
  std::vector<Field> out;
  out.reserve(fields.size());
  for (auto& f : fields) {
    if (!out.empty() && out.back().first == f.first)
      out.back() = std::move(f);
    else
      out.push_back(std::move(f));
  }
  return SortedObject(std::move(out));
}
Value Value::SortedObject(std::vector<Field> fields) { return SortedObjectOf(fields); }
Value Value::SortedObjectOf(std::span<Field> fields) {
  if (fields.empty()) return Value(EmptyObject());
  return Value(ObjectNode::Make(Kind::kObject, fields.data(), fields.size()));
}

bool Value::IsTrue() const { return n_ == TrueNode(); }
bool Value::IsFalse() const { return n_ == FalseNode(); }
bool Value::AsBool() const { return n_ == TrueNode(); }
const Number& Value::AsNumber() const {
  return Is(Kind::kNumber) ? static_cast<const NumberNode*>(n_)->n : kZero;
}
const std::string& Value::AsString() const {
  if (!Is(Kind::kString)) return kNoString;
  switch (n_->form & ~kInArena) {
    case kPacked:
      return static_cast<const PackedStringNode*>(n_)->Made();
    case kLazy:
      return static_cast<const LazyStringNode*>(n_)->Text();
    default:
      return static_cast<const StringNode*>(n_)->s;
  }
}
std::string_view Value::StringView() const {
  if (!Is(Kind::kString)) return {};
  switch (n_->form & ~kInArena) {
    case kPacked:
      return static_cast<const PackedStringNode*>(n_)->Text();
    case kLazy:
      return static_cast<const LazyStringNode*>(n_)->Text();
    default:
      return static_cast<const StringNode*>(n_)->s;
  }
}
std::span<const Value> Value::Items() const {
  if (!Is(Kind::kArray) && !Is(Kind::kSet)) return {};
  auto* p = static_cast<const ItemsNode*>(n_);
  return {p->Data(), p->size};
}
std::span<const Field> Value::Fields() const {
  if (!Is(Kind::kObject)) return {};
  auto* p = static_cast<const ObjectNode*>(n_);
  return {p->Data(), p->size};
}
size_t Value::Size() const {
  if (!n_) return 0;
  switch (n_->kind) {
    case Kind::kArray:
    case Kind::kSet:
      return Items().size();
    case Kind::kObject:
      return Fields().size();
    case Kind::kString:
      if ((n_->form & ~kInArena) == kLazy) {
        const auto* lazy = static_cast<const LazyStringNode*>(n_);
        if (lazy->size != std::string::npos) return lazy->size;
      }
      return StringView().size();
    default:
      return 0;
  }
}

const Value* Value::Find(const Value& key) const {
  if (!Is(Kind::kObject)) return nullptr;
  const auto& f = Fields();
  // Small objects: linear scan beats the comparisons of a binary search.
  if (f.size() <= 8) {
    for (const auto& kv : f)
      if (kv.first == key) return &kv.second;
    return nullptr;
  }
  auto it = std::lower_bound(f.begin(), f.end(), key,
                             [](const Field& a, const Value& k) { return a.first < k; });
  if (it != f.end() && it->first == key) return &it->second;
  return nullptr;
}

bool Value::SetContains(const Value& v) const {
  const auto& items = Items();
  return std::binary_search(items.begin(), items.end(), v);
}

Value Value::Get(const Value& key) const {
  if (!n_) return {};
  switch (n_->kind) {
    case Kind::kObject: {
      const Value* v = Find(key);
      return v ? *v : Value();
    }
    case Kind::kArray: {
      if (!key.Is(Kind::kNumber)) return {};
      auto i = key.AsNumber().AsInt64();
      const auto& items = Items();
      if (!i || *i < 0 || size_t(*i) >= items.size()) return {};
      return items[size_t(*i)];
    }
    case Kind::kSet:
      return SetContains(key) ? key : Value();
    default:
      return {};
  }
}

int Compare(const Value& a, const Value& b) {
  if (a.n_ == b.n_) return 0;
  if (!a.n_) return -1;
  if (!b.n_) return 1;
  if (a.kind() != b.kind()) return a.kind() < b.kind() ? -1 : 1;
  switch (a.kind()) {
    case Kind::kNull:
      return 0;
    case Kind::kBool:
      return int(a.AsBool()) - int(b.AsBool());
    case Kind::kNumber:
      return Number::Compare(a.AsNumber(), b.AsNumber());
    case Kind::kString: {
      int c = a.StringView().compare(b.StringView());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case Kind::kArray:
    case Kind::kSet: {
      const auto &x = a.Items(), &y = b.Items();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = Compare(x[i], y[i])) return c;
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    case Kind::kObject: {
      const auto &x = a.Fields(), &y = b.Fields();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Compare(x[i].first, y[i].first)) return c;
        if (int c = Compare(x[i].second, y[i].second)) return c;
      }
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
  }
  return 0;
}

size_t Value::Hash() const {
  if (!n_) return 0;
  size_t h = size_t(n_->kind) * 0x9e3779b97f4a7c15ull;
  auto mix = [&](size_t x) { h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  switch (n_->kind) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      mix(AsBool());
      break;
    case Kind::kNumber:
      mix(AsNumber().Hash());
      break;
    case Kind::kString:
      mix(std::hash<std::string_view>()(StringView()));
      break;
    case Kind::kArray:
    case Kind::kSet:
      for (const auto& v : Items()) mix(v.Hash());
      break;
    case Kind::kObject:
      for (const auto& [k, v] : Fields()) mix(k.Hash()), mix(v.Hash());
      break;
  }
  return h;
}

void QuoteString(std::string_view s, std::string* out) {
  static const char* kHex = "0123456789abcdef";
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(char(c));
        }
    }
  }
  out->push_back('"');
}

void Value::Print(std::string* out) const {
  if (!n_) {
    *out += "<undefined>";
    return;
  }
  switch (n_->kind) {
    case Kind::kNull:
      *out += "null";
      break;
    case Kind::kBool:
      *out += AsBool() ? "true" : "false";
      break;
    case Kind::kNumber:
      *out += AsNumber().ToString();
      break;
    case Kind::kString:
      QuoteString(StringView(), out);
      break;
    case Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const auto& v : Items()) {
        if (!first) *out += ", ";
        first = false;
        v.Print(out);
      }
      out->push_back(']');
      break;
    }
    case Kind::kSet: {
      if (Items().empty()) {
        *out += "set()";
        break;
      }
      out->push_back('{');
      bool first = true;
      for (const auto& v : Items()) {
        if (!first) *out += ", ";
        first = false;
        v.Print(out);
      }
      out->push_back('}');
      break;
    }
    case Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, v] : Fields()) {
        if (!first) *out += ", ";
        first = false;
        k.Print(out);
        *out += ": ";
        v.Print(out);
      }
      out->push_back('}');
      break;
    }
  }
}

std::string Value::ToString() const {
  std::string s;
  Print(&s);
  return s;
}

void Value::PrintJson(std::string* out) const {
  if (!n_) {
    *out += "null";
    return;
  }
  switch (n_->kind) {
    case Kind::kArray:
    case Kind::kSet: {
      out->push_back('[');
      bool first = true;
      for (const auto& v : Items()) {
        if (!first) out->push_back(',');
        first = false;
        v.PrintJson(out);
      }
      out->push_back(']');
      break;
    }
    case Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, v] : Fields()) {
        if (!first) out->push_back(',');
        first = false;
        if (k.Is(Kind::kString))
          QuoteString(k.StringView(), out);
        else
          QuoteString(k.ToString(), out);
        out->push_back(':');
        v.PrintJson(out);
      }
      out->push_back('}');
      break;
    }
    default:
      Print(out);
  }
}

std::string Value::ToJson() const {
  std::string s;
  PrintJson(&s);
  return s;
}

}  // namespace rego
