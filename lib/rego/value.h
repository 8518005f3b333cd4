// Immutable Rego values with shared structure.
//
// A `Value` is one pointer to a reference-counted, never-changed node, so
// copies are cheap and values can be shared between threads. Sets and
// objects keep their members sorted in Rego's total order, which makes
// comparison, lookup (binary search) and canonical printing direct.
//
//   rego::Value v = rego::Value::Object({{rego::Value::Str("a"), rego::Value::Int(1)}});
//   v.Get(rego::Value::Str("a")).ToString();   // "1"
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rego/number.h"

namespace rego {

// Order of the kinds is Rego's order between values of different types.
enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kSet };

const char* KindName(Kind k);  // "null", "boolean", "number", ...

class Value;
using Field = std::pair<Value, Value>;

namespace detail {
struct Node {
  explicit Node(Kind k, uint8_t f = 0) : kind(k), form(f) {}
  mutable std::atomic<int32_t> refs{0};
  Kind kind;
  uint8_t form;      // how a node of its kind holds its contents (value.cpp)
  uint16_t aux = 0;  // the length of a packed string
};
}  // namespace detail

class Value {
 public:
  Value() = default;  // undefined
  Value(const Value& o) : n_(o.n_) { Ref(); }
  Value(Value&& o) noexcept : n_(o.n_) { o.n_ = nullptr; }
  Value& operator=(const Value& o) {
    if (n_ != o.n_) {
      o.Ref();
      Unref();
      n_ = o.n_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Unref();
      n_ = o.n_;
      o.n_ = nullptr;
    }
    return *this;
  }
  ~Value() { Unref(); }

  static Value Null();
  static Value Bool(bool b);
  static Value Num(Number n);
  static Value Int(int64_t i) { return Num(Number(i)); }
  static Value Str(std::string s);
  // A string kept in its node's own block, for readers of big documents:
  // half the memory of Str for the short texts a document is made of. Its
  // std::string is made on the first AsString(); StringView() never makes one.
  // Texts past 64 KiB are held as Str holds them.
  static Value PackedStr(std::string_view s);
  // A string whose text `make` writes on first read, for big texts a
  // policy seldom looks at. `make` runs at most once, from any thread, and
  // must give the same text whenever it runs.
  static Value LazyStr(std::function<std::string()> make);
  // The same for a text whose length is known beforehand: Size() gives it
  // without making the text. `make` must write exactly `size` bytes.
  static Value LazyStr(std::function<std::string()> make, size_t size);
  static Value Array(std::vector<Value> items);
  // Sorts and removes duplicates.
  static Value Set(std::vector<Value> items);
  // Sorts by key; for duplicate keys the last one wins.
  static Value Object(std::vector<Field> fields);
  // Callers that already hold sorted, unique members skip the sort.
  static Value SortedSet(std::vector<Value> items);
  static Value SortedObject(std::vector<Field> fields);
  // Members moved out of a caller's buffer (a reader's stack) into the
  // node; the spans' elements are left undefined.
  static Value ArrayOf(std::span<Value> items);
  static Value SortedObjectOf(std::span<Field> fields);

  bool IsDefined() const { return n_ != nullptr; }
  explicit operator bool() const { return n_ != nullptr; }
  Kind kind() const { return n_->kind; }
  bool Is(Kind k) const { return n_ && n_->kind == k; }
  bool IsTrue() const;  // the boolean true
  bool IsFalse() const;

  bool AsBool() const;
  const Number& AsNumber() const;
  const std::string& AsString() const;
  std::string_view StringView() const;  // "" for other kinds
  // Members live in the node's own block, after it: no vector of their own.
  std::span<const Value> Items() const;   // array or set members
  std::span<const Field> Fields() const;  // object members
  // Members of a collection; bytes of a string (a sized lazy one unmade).
  size_t Size() const;

  // Object field, array index (integer number) or set member; undefined when absent.
  Value Get(const Value& key) const;
  const Value* Find(const Value& key) const;  // object field only
  bool SetContains(const Value& v) const;

  // Rego's canonical text: strings quoted, sets as {..} or set().
  std::string ToString() const;
  void Print(std::string* out) const;
  // JSON text; sets become arrays, non-string keys their Rego text.
  std::string ToJson() const;
  void PrintJson(std::string* out) const;

  friend int Compare(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b) { return Compare(a, b) == 0; }
  friend bool operator<(const Value& a, const Value& b) { return Compare(a, b) < 0; }
  size_t Hash() const;
  const void* Identity() const { return n_; }

 private:
  explicit Value(const detail::Node* n) : n_(n) { Ref(); }
  void Ref() const {
    if (n_) n_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref();
  const detail::Node* n_ = nullptr;
};

// A changeable copy of a container's members.
inline std::vector<Value> CopyOf(std::span<const Value> items) {
  return {items.begin(), items.end()};
}
inline std::vector<Field> CopyOf(std::span<const Field> fields) {
  return {fields.begin(), fields.end()};
}

// Appends a JSON string literal.
void QuoteString(std::string_view s, std::string* out);

}  // namespace rego
