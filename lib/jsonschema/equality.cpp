// Equality and hashing of JSON values by the schema rules (1 equals 1.0,
// members compare without order), and the search for two equal items that
// "uniqueItems" and "enum" need.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/tasks.h"
#include "jsonschema/graph.h"
#include "jsonschema/number.h"

namespace jsonschema::detail {

namespace {

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t HashBytes(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// The text of a number as stored; fast integers are canonical already.
bool PlainInteger(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos && !(t.size() > 1 && t[0] == '0') &&
         t != "-0" && !t.starts_with("-0");
}

// Equal numbers give equal texts; plain integers take a short way to the
// form Decimal::Canonical gives.
std::string CanonicalNumber(std::string_view t) {
  if (PlainInteger(t)) {
    bool neg = t.starts_with('-');
    std::string_view digits = neg ? t.substr(1) : t;
    if (digits == "0") return "0";
    size_t last = digits.find_last_not_of('0');
    std::string out = neg ? "-0." : "0.";
    out += digits.substr(0, last + 1);
    out += 'e';
    out += std::to_string(digits.size());
    return out;
  }
  auto d = Decimal::Parse(t);
  return d ? d->Canonical() : std::string(t);
}

}  // namespace

uint64_t HashValue(Instance v) {
  std::string scratch;
  switch (v.GetKind()) {
    case Kind::kNull:
      return 0x11;
    case Kind::kBoolean:
      return v.Boolean() ? 0x21 : 0x22;
    case Kind::kNumber: {
      std::string_view t = v.NumberText(scratch);
      return Mix(0x31, HashBytes(CanonicalNumber(t)));
    }
    case Kind::kString:
      return Mix(0x41, HashBytes(v.String()));
    case Kind::kArray: {
      uint64_t h = 0x51;
      for (size_t i = 0; i < v.Size(); ++i) h = Mix(h, HashValue(v.Item(i)));
      return h;
    }
    case Kind::kObject: {
      // Order of members does not matter: sum the member hashes.
      uint64_t sum = 0;
      for (size_t i = 0; i < v.Size(); ++i) sum += Mix(HashBytes(v.Key(i)), HashValue(v.Member(i)));
      return Mix(0x61, sum);
    }
    case Kind::kInvalid:
      break;
  }
  return 0x71;
}

bool EqualValues(Instance a, Instance b) {
  Kind ka = a.GetKind(), kb = b.GetKind();
  if (ka != kb) return false;
  switch (ka) {
    case Kind::kNull:
      return true;
    case Kind::kBoolean:
      return a.Boolean() == b.Boolean();
    case Kind::kNumber: {
      std::string sa, sb;
      std::string_view ta = a.NumberText(sa), tb = b.NumberText(sb);
      if (ta == tb) return true;
      auto da = Decimal::Parse(ta), db = Decimal::Parse(tb);
      return da && db && Decimal::Compare(*da, *db) == 0;
    }
    case Kind::kString:
      return a.String() == b.String();
    case Kind::kArray: {
      if (a.Size() != b.Size()) return false;
      for (size_t i = 0; i < a.Size(); ++i) {
        if (!EqualValues(a.Item(i), b.Item(i))) return false;
      }
      return true;
    }
    case Kind::kObject: {
      size_t n = a.Size();
      if (n != b.Size()) return false;
      for (size_t i = 0; i < n; ++i) {
        std::string_view k = a.Key(i);
        // Members usually come in the same order: try the same place first.
        Instance other = b.Key(i) == k ? b.Member(i) : b.Find(k);
        if (!other.Valid() || !EqualValues(a.Member(i), other)) return false;
      }
      return true;
    }
    case Kind::kInvalid:
      break;
  }
  return false;
}

namespace {

// A hash of an item's first level only (its scalars, and the kind and size
// of its containers): equal items give equal ones, and most items of a big
// array already differ there, so the whole item is hashed only where these
// collide. HashValue keeps its own hash: its order decides which of several
// equal pairs is named.
uint64_t ShallowHash(Instance v) {
  const auto level = [](Instance m) -> uint64_t {
    const Kind k = m.GetKind();
    if (k == Kind::kArray || k == Kind::kObject) return Mix(0x81 + uint64_t(k), m.Size());
    if (k == Kind::kString) return Mix(0x41, base::HashWords(m.String()));
    return HashValue(m);
  };
  switch (v.GetKind()) {
    case Kind::kArray: {
      uint64_t h = 0x51;
      for (size_t i = 0; i < v.Size(); ++i) h = Mix(h, level(v.Item(i)));
      return h;
    }
    case Kind::kObject: {
      uint64_t sum = 0;
      for (size_t i = 0; i < v.Size(); ++i)
        sum += Mix(base::HashWords(v.Key(i)), level(v.Member(i)));
      return Mix(0x61, sum);
    }
    default:
      return level(v);
  }
}

}  // namespace

std::optional<std::pair<size_t, size_t>> FirstDuplicate(Instance v, size_t size, bool all,
                                                        int threads) {
  struct Entry {
    uint64_t hash;
    size_t index;
    bool operator<(const Entry& o) const {
      return hash != o.hash ? hash < o.hash : index < o.index;
    }
  };
  std::vector<Entry> entries(size);
  const auto hash_items = [&](size_t from, size_t to) {
    for (size_t i = from; i < std::min(to, from + kAhead); ++i) v.Prefetch(i);
    for (size_t i = from; i < to; ++i) {
      if (i + kAhead < to) v.Prefetch(i + kAhead);
      entries[i] = {ShallowHash(v.Item(i)), i};
    }
  };
  if (threads > 1 && size >= kSpreadItems) {
    // An item's hash is its own: chunks of a long array hash on several threads.
    const size_t chunks = (size + kSpreadChunk - 1) / kSpreadChunk;
    base::ParallelFor(chunks, threads, [&](size_t k) {
      hash_items(k * kSpreadChunk, std::min(size, (k + 1) * kSpreadChunk));
    });
  } else {
    hash_items(0, size);
  }
  std::sort(entries.begin(), entries.end());
  std::optional<Entry> best_first;
  size_t best_second = 0;
  for (size_t lo = 0; lo < size;) {
    size_t hi = lo + 1;
    while (hi < size && entries[hi].hash == entries[lo].hash) ++hi;
    if (hi - lo > 1) {
      // Equal items share a run: the whole items decide within it.
      for (size_t k = lo; k < hi; ++k) entries[k].hash = HashValue(v.Item(entries[k].index));
      std::sort(entries.begin() + std::ptrdiff_t(lo), entries.begin() + std::ptrdiff_t(hi));
      bool found = false;
      for (size_t i = lo; i + 1 < hi && !found; ++i) {
        for (size_t j = i + 1; j < hi && entries[j].hash == entries[i].hash; ++j) {
          if (!EqualValues(v.Item(entries[i].index), v.Item(entries[j].index))) continue;
          if (!all) return std::pair{entries[i].index, entries[j].index};
          if (!best_first || entries[i] < *best_first) {
            best_first = entries[i];
            best_second = entries[j].index;
          }
          found = true;
          break;
        }
      }
    }
    lo = hi;
  }
  if (!best_first) return std::nullopt;
  return std::pair{best_first->index, best_second};
}

}  // namespace jsonschema::detail
