// A text kept once for the whole process. A field that holds one of a few
// recurring texts (a kind, a label) in records of which there can be
// millions is then a pointer: copied and compared as one, and no record
// carries a string of its own (a std::string is four words, and its text
// a separate allocation past fifteen bytes).
//
//   static const base::InternedText kDone("done");   // intern once, assign often
//   record.state = kDone;
//   if (record.state == "done") ...;  std::string_view v = record.state;
//
// Every distinct text stays until the process ends; interning is safe from
// any thread.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace base {

class InternedText {
 public:
  InternedText() = default;
  // Implicit, as a string's own constructors are.
  InternedText(std::string_view text);  // NOLINT(google-explicit-constructor)
  InternedText(const char* text) : InternedText(std::string_view(text)) {}
  InternedText(const std::string& text) : InternedText(std::string_view(text)) {}

  const std::string& str() const;
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return !text_; }
  size_t size() const { return text_ ? text_->size() : 0; }
  // Equal texts are one copy: comparing two interned texts is comparing
  // pointers.
  bool SameAs(const InternedText& other) const { return text_ == other.text_; }

  friend bool operator==(const InternedText& a, std::string_view b) { return a.view() == b; }

 private:
  const std::string* text_ = nullptr;  // null: the empty text
};

std::ostream& operator<<(std::ostream& out, const InternedText& text);

}  // namespace base
