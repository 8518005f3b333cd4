#include "trace/git/records.h"

#include <charconv>
#include <cstring>
#include <optional>

#include "base/byte_scan.h"
#include "trace/git/json_fields.h"

namespace qb::trace::git {

namespace {

base::Json ReflogPosJSON(const ReflogPos& pos) {
  base::Json j = base::Json::object();
  if (pos.offset != 0) j["offset"] = pos.offset;
  if (!pos.top.empty()) j["top"] = pos.top;
  return j;
}

}  // namespace

std::string EncodeReflogPos(const ReflogPos& pos) { return DumpJSON(ReflogPosJSON(pos), -1); }

std::string EncodeReflogPositions(const std::map<std::string, ReflogPos>& positions) {
  base::Json j = base::Json::object();
  for (const auto& [root, pos] : positions) j[root] = ReflogPosJSON(pos);
  return DumpJSON(j, -1);
}

namespace {

// One member of the cache's text; the first one when `out` is just "{".
void AppendCacheEntry(std::string& out, std::string_view path, int64_t size, int64_t mod_time,
                      int64_t change_time, uint64_t inode, std::string_view hash) {
  char digits[24];
  auto number = [&](std::string_view name, auto v) {
    out += name;
    out.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
  };
  if (out.size() > 1) out += ',';
  AppendJSONString(out, path);
  number(":{\"size\":", size);
  number(",\"mtime\":", mod_time);
  if (change_time != 0) number(",\"ctime\":", change_time);
  if (inode != 0) number(",\"ino\":", inode);
  out += ",\"hash\":";
  AppendJSONString(out, hash);
  out += '}';
}

}  // namespace

std::string EncodeHashCache(const HashCache& cache) {
  // Written directly: the cache holds every file of the work tree, and a
  // JSON tree of it cost a hook more than the walk that filled it.
  std::string out = "{";
  out.reserve(cache.size() * 160 + 2);
  for (const auto& [path, h] : cache)
    AppendCacheEntry(out, path, h.size, h.mod_time, h.change_time, h.inode, h.hash);
  out += '}';
  return out;
}

std::string EncodeHashCacheViews(const std::vector<CachedHashView>& entries) {
  std::string out = "{";
  out.reserve(entries.size() * 160 + 2);
  for (const CachedHashView& h : entries)
    if (h.cached) AppendCacheEntry(out, h.path, h.size, h.mod_time, h.change_time, h.inode, h.hash);
  out += '}';
  return out;
}

std::vector<CachedHashView> ViewHashCache(const HashCache& cache) {
  std::vector<CachedHashView> out;
  out.reserve(cache.size());
  for (const auto& [path, h] : cache)
    out.push_back({.path = path,
                   .hash = h.hash,
                   .size = h.size,
                   .mod_time = h.mod_time,
                   .change_time = h.change_time,
                   .inode = h.inode});
  return out;
}

base::Result<std::map<std::string, ReflogPos>> ParseReflogPositions(std::string_view text) {
  auto j = TRY(ParseJSONValue(text));
  TRY(RequireObject(j, "reflog positions"));
  std::map<std::string, ReflogPos> out;
  if (j.is_null()) return out;
  for (const auto& [root, v] : j.items()) {
    ReflogPos pos;
    TRY(RequireObject(v, "reflog position"));
    if (v.is_object()) {
      TRY(ReadMember(v, "offset", pos.offset));
      TRY(ReadMember(v, "top", pos.top));
    }
    out[root] = std::move(pos);
  }
  return out;
}

namespace {

// A reader of the cache exactly as EncodeHashCache writes it: compact,
// plain ASCII names, the five members as digits. The pre-command hook
// reads the cache of every file in the work tree, and building a JSON tree
// of it cost more than the walk. Anything else (white space, escapes,
// other bytes, null, unknown or repeated members, signs, fractions,
// numbers past their type) is left to the general reader, which decides
// and words the error as it always has.
class CompactCacheReader {
 public:
  explicit CompactCacheReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // The entries in the text's order; `ascending` tells whether each name
  // sorts after the one before (so that none is repeated either).
  bool Read(std::vector<CachedHashView>& out, bool& ascending) {
    ascending = true;
    // Sized once for all but caches of the shortest paths, not copied at
    // every doubling.
    out.reserve(out.size() + size_t(end_ - p_) / kCachedHashBytes + 1);
    if (!Eat('{')) return false;
    if (Eat('}')) return AtEnd();
    for (;;) {
      CachedHashView& h = out.emplace_back();
      if (!Plain(h.path) || !Eat(':') || !Entry(h)) return false;
      if (out.size() > 1 && !(out[out.size() - 2].path < h.path)) ascending = false;
      if (Eat(',')) continue;
      return Eat('}') && AtEnd();
    }
  }

 private:
  bool Eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return p_ == end_; }

  // A string of printable ASCII without escapes.
  bool Plain(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* first = p_;
    // Up to the first byte that is not plain or ends the string (hashes are
    // 64 bytes); the byte loop below decides that one.
    p_ += base::FindNotPlain<'"', '\\'>(std::string_view(p_, size_t(end_ - p_)));
    while (p_ < end_ && *p_ != '"') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(first, size_t(p_ - first));
    ++p_;
    return true;
  }

  // Digits without a sign or a leading zero, within `limit`.
  bool Digits(uint64_t limit, uint64_t& v) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      v = 0;
      return p_ == end_ || *p_ < '0' || *p_ > '9';
    }
    v = 0;
    const char* first = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    // Eighteen digits fit either limit; longer runs are checked digit by digit.
    if (p_ - first <= 18) {
      for (const char* c = first; c < p_; ++c) v = v * 10 + uint64_t(*c - '0');
    } else {
      for (const char* c = first; c < p_; ++c) {
        uint64_t d = uint64_t(*c - '0');
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
      }
    }
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool Entry(CachedHashView& h) {
    // Most entries are spelt as the encoder spells them, members in its
    // order: matched as one run of literals. Any other spelling is read
    // member by member from the start.
    const char* start = p_;
    if (EncodersEntry(h)) return true;
    p_ = start;
    h = CachedHashView{.path = h.path};
    return AnyEntry(h);
  }

  bool Literal(std::string_view s) {
    if (size_t(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  bool EncodersEntry(CachedHashView& h) {
    constexpr uint64_t kInt64 = uint64_t(INT64_MAX), kUint64 = UINT64_MAX;
    uint64_t v = 0;
    if (!Literal("{\"size\":") || !Digits(kInt64, v)) return false;
    h.size = int64_t(v);
    if (!Literal(",\"mtime\":") || !Digits(kInt64, v)) return false;
    h.mod_time = int64_t(v);
    if (Literal(",\"ctime\":")) {
      if (!Digits(kInt64, v)) return false;
      h.change_time = int64_t(v);
    }
    if (Literal(",\"ino\":")) {
      if (!Digits(kUint64, v)) return false;
      h.inode = v;
    }
    std::string_view hash;
    if (!Literal(",\"hash\":") || !Plain(hash)) return false;
    h.hash = hash;
    return Eat('}');
  }

  bool AnyEntry(CachedHashView& h) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    unsigned seen = 0;
    for (;;) {
      std::string_view key;
      if (!Plain(key) || !Eat(':')) return false;
      unsigned bit;
      uint64_t v = 0;
      constexpr uint64_t kInt64 = uint64_t(INT64_MAX), kUint64 = UINT64_MAX;
      if (key == "size") {
        bit = 1;
        if (!Digits(kInt64, v)) return false;
        h.size = int64_t(v);
      } else if (key == "mtime") {
        bit = 2;
        if (!Digits(kInt64, v)) return false;
        h.mod_time = int64_t(v);
      } else if (key == "ctime") {
        bit = 4;
        if (!Digits(kInt64, v)) return false;
        h.change_time = int64_t(v);
      } else if (key == "ino") {
        bit = 8;
        if (!Digits(kUint64, v)) return false;
        h.inode = v;
      } else if (key == "hash") {
        bit = 16;
        std::string_view hash;
        if (!Plain(hash)) return false;
        h.hash = hash;
      } else {
        return false;
      }
      if (seen & bit) return false;
      seen |= bit;
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<std::vector<CachedHashView>> ReadCompactHashCache(std::string_view text) {
  std::vector<CachedHashView> out;
  bool ascending = false;
  if (!CompactCacheReader(text).Read(out, ascending) || !ascending) return std::nullopt;
  return out;
}

base::Result<HashCache> ParseHashCache(std::string_view text) {
  std::vector<CachedHashView> views;
  bool ascending = false;
  if (CompactCacheReader(text).Read(views, ascending)) {
    HashCache out;
    bool repeated = false;
    for (const CachedHashView& v : views) {
      size_t before = out.size();
      out.emplace_hint(out.end(), std::string(v.path),
                       CachedHash{.size = v.size,
                                  .mod_time = v.mod_time,
                                  .change_time = v.change_time,
                                  .inode = v.inode,
                                  .hash = std::string(v.hash)});
      if (out.size() == before) {
        repeated = true;  // the tree's to decide
        break;
      }
    }
    if (!repeated) return out;
  }
  return ParseHashCacheTree(text);
}

base::Result<HashCache> ParseHashCacheTree(std::string_view text) {
  auto j = TRY(ParseJSONValue(text));
  TRY(RequireObject(j, "hash cache"));
  HashCache out;
  if (j.is_null()) return out;
  for (const auto& [path, v] : j.items()) {
    CachedHash h;
    TRY(RequireObject(v, "cached hash"));
    if (v.is_object()) {
      TRY(ReadMember(v, "size", h.size));
      TRY(ReadMember(v, "mtime", h.mod_time));
      TRY(ReadMember(v, "ctime", h.change_time));
      TRY(ReadMember(v, "ino", h.inode));
      TRY(ReadMember(v, "hash", h.hash));
    }
    out[path] = std::move(h);
  }
  return out;
}

}  // namespace qb::trace::git
