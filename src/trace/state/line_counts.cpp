// The fingerprint tables of the ledger's records: 64-bit keys counted in a
// flat open-addressed table, any other text in a map.
#include <algorithm>
#include <map>
#include <string>

#include "base/hex16.h"
#include "trace/state/ledger.h"

namespace qb::trace::state {

namespace {

std::string HexText(uint64_t key) {
  std::string s(16, '0');
  base::WriteHex16(key, s.data());
  return s;
}

template <class Map, class Key>
bool TakeFrom(Map& m, const Key& k) {
  auto it = m.find(k);
  if (it == m.end()) return false;
  if (--it->second == 0) m.erase(it);
  return true;
}

}  // namespace

ptrdiff_t KeyCounts::Find(uint64_t key) const {
  if (slots_.empty()) return -1;
  size_t mask = slots_.size() - 1;
  for (size_t i = Home(key);; i = (i + 1) & mask) {
    if (slots_[i].count == 0) return -1;
    if (slots_[i].key == key) return ptrdiff_t(i);
  }
}

void KeyCounts::Reserve(size_t keys) {
  if (keys == 0) return;
  size_t size = slots_.empty() ? 16 : slots_.size();
  while (keys * 2 > size) size *= 2;
  if (size > slots_.size()) Resize(size);
}

void KeyCounts::Grow() { Resize(slots_.empty() ? 16 : slots_.size() * 2); }

void KeyCounts::Resize(size_t size) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(size, Slot{});
  shift_ = unsigned(std::countl_zero(uint64_t(size)) + 1);
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.count) continue;
    size_t i = Home(s.key);
    while (slots_[i].count) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void KeyCounts::Add(uint64_t key) {
  // At most half full: linear probing's misses grow fast above that.
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  AddInRoom(key);
}

void KeyCounts::AddInRoom(uint64_t key) {
  const size_t mask = slots_.size() - 1;
  size_t at = Home(key);
  while (slots_[at].count && slots_[at].key != key) at = (at + 1) & mask;
  if (slots_[at].count == 0) {
    slots_[at].key = key;
    ++used_;
  }
  ++slots_[at].count;
}

void KeyCounts::AddAll(const uint64_t* keys, size_t n) {
  if (n == 0) return;
  Reserve(used_ + n);
  // Each key's slot is loaded a few keys ahead: a big edit's keys land all
  // over a table larger than the core's cache, and no slot moves here.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) Prefetch(keys[i + kAhead]);
    AddInRoom(keys[i]);
  }
}

bool KeyCounts::Take(uint64_t key) {
  ptrdiff_t at = Find(key);
  if (at < 0) return false;
  size_t hole = size_t(at);
  if (--slots_[hole].count != 0) return true;
  // Shift later members of the probe run back into the hole.
  size_t mask = slots_.size() - 1;
  for (size_t i = (hole + 1) & mask; slots_[i].count; i = (i + 1) & mask) {
    size_t home = Home(slots_[i].key);
    // Move unless the member's home lies cyclically in (hole, i].
    bool stays = hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    slots_[i] = Slot{};
    hole = i;
  }
  --used_;
  return true;
}

size_t KeyCounts::Count(uint64_t key) const {
  ptrdiff_t at = Find(key);
  return at < 0 ? 0 : size_t(slots_[size_t(at)].count);
}

void LineCounts::Add(std::string_view text) {
  uint64_t key;
  if (base::ReadHex16(text, key))
    hex_.Add(key);
  else
    ++other_[std::string(text)];
  ++total_;
}

bool LineCounts::Take(std::string_view text) {
  uint64_t key;
  bool taken = base::ReadHex16(text, key) ? hex_.Take(key) : TakeFrom(other_, std::string(text));
  if (taken) --total_;
  return taken;
}

size_t LineCounts::Count(std::string_view text) const {
  uint64_t key;
  if (base::ReadHex16(text, key)) return hex_.Count(key);
  auto it = other_.find(std::string(text));
  return it == other_.end() ? 0 : it->second;
}

void LineCounts::MissingInto(const LineCounts* other, std::vector<uint64_t>& keys,
                             std::vector<std::string>& texts) const {
  const size_t keys_from = keys.size(), texts_from = texts.size();
  hex_.ForEach([&](uint64_t key, size_t n) {
    size_t have = other ? other->hex_.Count(key) : 0;
    for (size_t i = have; i < n; ++i) keys.push_back(key);
  });
  for (const auto& [text, n] : other_) {
    size_t have = other ? other->Count(text) : 0;
    for (size_t i = have; i < n; ++i) texts.push_back(text);
  }
  // Keys of fixed width sort by number as their texts sort by bytes.
  std::sort(keys.begin() + ptrdiff_t(keys_from), keys.end());
  std::sort(texts.begin() + ptrdiff_t(texts_from), texts.end());
}

namespace {

std::vector<std::string> TextsOf(const std::vector<std::string>& texts,
                                 const std::vector<uint64_t>& keys) {
  std::vector<std::string> out = texts;
  out.reserve(texts.size() + keys.size());
  for (uint64_t k : keys) out.push_back(HexText(k));
  return out;
}

}  // namespace

std::vector<std::string> LineSet::AddedTexts() const { return TextsOf(added, added_keys); }
std::vector<std::string> LineSet::RemovedTexts() const { return TextsOf(removed, removed_keys); }

std::vector<std::string> LineCounts::Missing(const LineCounts* other) const {
  std::vector<uint64_t> keys;
  std::vector<std::string> texts;
  MissingInto(other, keys, texts);
  std::vector<std::string> out = TextsOf(texts, keys);
  std::sort(out.begin(), out.end());
  return out;
}

LineTotals AILineAttribution::GeneratedLines(
    const std::function<bool(const std::string&)>& exclude) const {
  LineTotals t;
  for (const auto& [file, g] : generated) {
    if (exclude && exclude(file)) continue;
    t.added += g.added;
    t.removed += g.removed;
  }
  return t;
}

}  // namespace qb::trace::state
