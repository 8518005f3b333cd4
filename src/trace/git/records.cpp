#include "trace/git/records.h"

#include <charconv>
#include <optional>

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

std::string EncodeHashCache(const HashCache& cache) {
  // Written directly: the cache holds every file of the work tree, and a
  // JSON tree of it cost a hook more than the walk that filled it.
  std::string out = "{";
  out.reserve(cache.size() * 160 + 2);
  char digits[24];
  auto number = [&](std::string_view name, auto v) {
    out += name;
    out.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
  };
  for (const auto& [path, h] : cache) {
    if (out.size() > 1) out += ',';
    AppendJSONString(out, path);
    number(":{\"size\":", h.size);
    number(",\"mtime\":", h.mod_time);
    if (h.change_time != 0) number(",\"ctime\":", h.change_time);
    if (h.inode != 0) number(",\"ino\":", h.inode);
    out += ",\"hash\":";
    AppendJSONString(out, h.hash);
    out += '}';
  }
  out += '}';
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

  std::optional<HashCache> Read() {
    HashCache out;
    if (!Eat('{')) return std::nullopt;
    if (Eat('}')) return AtEnd() ? std::optional(std::move(out)) : std::nullopt;
    for (;;) {
      std::string_view path;
      CachedHash h;
      if (!Plain(path) || !Eat(':') || !Entry(h)) return std::nullopt;
      size_t before = out.size();
      out.emplace_hint(out.end(), std::string(path), std::move(h));
      if (out.size() == before) return std::nullopt;  // a repeated name
      if (Eat(',')) continue;
      if (Eat('}') && AtEnd()) return out;
      return std::nullopt;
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
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      uint64_t d = uint64_t(*p_ - '0');
      if (v > (limit - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool Entry(CachedHash& h) {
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
        h.hash.assign(hash);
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

base::Result<HashCache> ParseHashCache(std::string_view text) {
  if (auto fast = CompactCacheReader(text).Read()) return std::move(*fast);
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
