#include "base/interned_text.h"

#include <mutex>
#include <ostream>
#include <unordered_set>

namespace base {

namespace {

// Never freed: a static InternedText may outlive any destructor run at exit.
struct Texts {
  std::mutex mu;
  std::unordered_set<std::string> texts;  // nodes: their strings stay put
};

Texts& AllTexts() {
  static Texts* texts = new Texts;
  return *texts;
}

}  // namespace

InternedText::InternedText(std::string_view text) {
  if (text.empty()) return;
  // The same text again on the same thread (a decoder reading one label
  // per record) is found without the lock.
  thread_local const std::string* last = nullptr;
  if (last && *last == text) {
    text_ = last;
    return;
  }
  Texts& all = AllTexts();
  std::lock_guard lock(all.mu);
  text_ = &*all.texts.emplace(text).first;
  last = text_;
}

const std::string& InternedText::str() const {
  static const std::string* empty = new std::string;
  return text_ ? *text_ : *empty;
}

std::ostream& operator<<(std::ostream& out, const InternedText& text) { return out << text.view(); }

}  // namespace base
