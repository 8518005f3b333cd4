// Storage for many small texts that live and die together: each copy is a
// bump of a pointer in a block of its own, and the views it hands out stay
// valid until the arena goes (blocks never move). For tables of thousands of
// short names, where a string each would cost an allocation each.
//
//   base::TextArena arena;
//   std::string_view name = arena.Copy(listing_name);
#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class TextArena {
 public:
  TextArena() = default;
  // A moved-from arena starts a block of its own: it never writes into
  // blocks another arena now owns.
  TextArena(TextArena&& o) noexcept
      : blocks_(std::move(o.blocks_)),
        next_(std::exchange(o.next_, nullptr)),
        end_(std::exchange(o.end_, nullptr)) {}
  TextArena& operator=(TextArena&& o) noexcept {
    blocks_ = std::move(o.blocks_);
    next_ = std::exchange(o.next_, nullptr);
    end_ = std::exchange(o.end_, nullptr);
    return *this;
  }
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  std::string_view Copy(std::string_view text) {
    char* p = Allocate(text.size());
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  // `a` then `sep` then `b`, as one text.
  std::string_view Join(std::string_view a, char sep, std::string_view b) {
    char* p = Allocate(a.size() + 1 + b.size());
    if (!a.empty()) std::memcpy(p, a.data(), a.size());
    p[a.size()] = sep;
    if (!b.empty()) std::memcpy(p + a.size() + 1, b.data(), b.size());
    return {p, a.size() + 1 + b.size()};
  }

  // Takes over the blocks of `other`, so the views it handed out live as long
  // as this arena; `other` is left empty.
  void Adopt(TextArena&& other) {
    for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
    other.blocks_.clear();
    other.next_ = other.end_ = nullptr;
  }

  // Room for `n` bytes, to be filled by the caller.
  char* Allocate(size_t n) {
    if (size_t(end_ - next_) < n) {
      size_t size = n > kBlock / 4 ? n : kBlock;
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      end_ = next_ + size;
    }
    char* p = next_;
    next_ += n;
    return p;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace base
