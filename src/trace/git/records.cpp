#include "trace/git/records.h"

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
  base::Json j = base::Json::object();
  for (const auto& [path, h] : cache) {
    base::Json e = base::Json::object();
    e["size"] = h.size;
    e["mtime"] = h.mod_time;
    if (h.change_time != 0) e["ctime"] = h.change_time;
    if (h.inode != 0) e["ino"] = h.inode;
    e["hash"] = h.hash;
    j[path] = std::move(e);
  }
  return DumpJSON(j, -1);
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

base::Result<HashCache> ParseHashCache(std::string_view text) {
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
