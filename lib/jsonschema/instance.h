// A read-only view of one JSON value, the form in which the validator reads
// documents, and the readers that produce it.
//
// An adapter describes its tree with a table of functions (`InstanceOps`) so
// a caller's own tree is validated in place, without a copy. Two come with
// the library: `Document`, our fast reader (numbers keep their text), and
// `FromJson` over a `base::Json` tree.
//
//   auto doc = jsonschema::Document::Parse(R"({"a": [1, 2.50]})");
//   jsonschema::Instance root = doc->Root();   // root.Kind() == Kind::kObject
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace jsonschema {

// kInvalid marks a value an adapter cannot map to JSON (a binary value, a
// non-string key, a NaN); validating it fails with `InvalidJsonError`.
enum class Kind : uint8_t { kNull, kBoolean, kNumber, kString, kArray, kObject, kInvalid };

// "null", "boolean", "number", "string", "array", "object", "invalid".
const char* KindName(Kind k);

// How an adapter reads its tree. `node` is the adapter's own pointer.
struct InstanceOps {
  Kind (*kind)(const void* node);
  bool (*boolean)(const void* node);
  std::string_view (*string)(const void* node);
  // The number as JSON text; adapters without text write it into `scratch`.
  std::string_view (*number)(const void* node, std::string& scratch);
  size_t (*size)(const void* node);  // items of an array, members of an object
  const void* (*item)(const void* node, size_t i);
  std::string_view (*key)(const void* node, size_t i);
  const void* (*member)(const void* node, size_t i);
  // Optional: whether every value below `node` maps to JSON. Adapters whose
  // trees can hold other values set it, so such a tree is refused whole
  // even where no schema looks.
  bool (*all_json)(const void* node) = nullptr;
  // Optional: a hint that item or member `i` of `node` is read next, for
  // trees whose nodes lie apart in memory: the validator asks for several
  // ahead, so their cache misses overlap instead of following each other.
  void (*prefetch)(const void* node, size_t i) = nullptr;
  // Optional: the member named `key` or nullptr, as the walk over `key`
  // and `member` finds it, for trees that can look a name up faster.
  const void* (*find)(const void* node, std::string_view key) = nullptr;
};

class Instance {
 public:
  Instance() = default;
  Instance(const InstanceOps* ops, const void* node) : ops_(ops), node_(node) {}

  Kind GetKind() const { return ops_->kind(node_); }
  bool Boolean() const { return ops_->boolean(node_); }
  std::string_view String() const { return ops_->string(node_); }
  std::string_view NumberText(std::string& scratch) const { return ops_->number(node_, scratch); }
  size_t Size() const { return ops_->size(node_); }
  Instance Item(size_t i) const { return {ops_, ops_->item(node_, i)}; }
  std::string_view Key(size_t i) const { return ops_->key(node_, i); }
  Instance Member(size_t i) const { return {ops_, ops_->member(node_, i)}; }
  void Prefetch(size_t i) const {
    if (ops_->prefetch) ops_->prefetch(node_, i);
  }
  // The first member of that name (the adapter's look-up, or a linear
  // search); absent gives an instance whose Valid() is false.
  Instance Find(std::string_view key) const;

  bool Valid() const { return node_ != nullptr; }
  const void* Node() const { return node_; }
  const InstanceOps* Ops() const { return ops_; }

 private:
  const InstanceOps* ops_ = nullptr;
  const void* node_ = nullptr;
};

// A view of a nlohmann tree; numbers are printed back to text when read.
Instance FromJson(const base::Json& j);

// Typed failure of a value that is not JSON; its text is "invalid JSON payload".
struct InvalidJsonError {};

namespace detail {
// Large blocks come from huge pages where the system offers them: a big
// document's tree is written once, page by page, and faulting in 4 KiB
// pages costs as much as parsing.
void* AllocateBlock(size_t bytes);
void FreeBlock(void* p, size_t bytes);

template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const {
    return true;
  }
};
}  // namespace detail

// A parsed JSON text held as one compact tree. Strings without escapes and
// number texts point into the text, which the document keeps.
class Document {
 public:
  struct Limits {
    size_t max_depth = 1000;
  };
  static base::Result<std::shared_ptr<const Document>> Parse(std::string text, Limits limits);
  static base::Result<std::shared_ptr<const Document>> Parse(std::string text) {
    return Parse(std::move(text), Limits{});
  }
  // Reads `text` with Parse's checks and errors, for the small part of a big
  // document that a caller looks at: an object or array at a `hollow`
  // location (a JSON pointer, "*" standing for any one name or index; at
  // most 64) is read through and checked but keeps no members or items, so
  // it reads as empty. The document holds copies of the strings and
  // numbers it keeps, not the text, which may go once this returns.
  static base::Result<std::shared_ptr<const Document>> ParseOutline(
      std::string_view text, Limits limits, std::span<const std::string_view> hollow);

  Instance Root() const;

  struct Node {
    Kind kind;
    bool boolean;
    uint32_t count;  // items or members
    uint32_t first;  // index into items_ or members_
    const Document* doc;
    std::string_view text;
  };
  struct MemberRef {
    std::string_view key;
    uint32_t value;
  };

 private:
  template <bool kOutline>
  friend class DocumentParser;
  friend struct DocumentOps;
  std::string text_;
  std::vector<Node, detail::BlockAllocator<Node>> nodes_;
  std::vector<uint32_t, detail::BlockAllocator<uint32_t>> items_;
  std::vector<MemberRef, detail::BlockAllocator<MemberRef>> members_;
  std::deque<std::string> decoded_;
};

}  // namespace jsonschema
