#include "base/json.h"

#include <string_view>
#include <unordered_map>

namespace base {

std::string EscapeHTMLInJSON(std::string s) {
  // Most documents hold none of these: copy the runs between them whole.
  size_t i = s.find_first_of("<>&\xe2");
  if (i == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 64);
  size_t from = 0;
  for (; i != std::string::npos; i = s.find_first_of("<>&\xe2", from)) {
    out.append(s, from, i - from);
    char c = s[i];
    from = i + 1;
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      from = i + 3;
    } else {
      out += c;
    }
  }
  out.append(s, from, std::string::npos);
  return out;
}

std::string EncodeJSON(const Json& value) {
  std::string out = EscapeHTMLInJSON(value.dump(3, ' ', false, Json::error_handler_t::replace));
  out += '\n';
  return out;
}

std::string EncodeJSON(const nlohmann::json& value) {
  return EscapeHTMLInJSON(value.dump(3, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}

Status CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth)
        return Failf("JSON document exceeds the maximum nesting depth of {}", max_depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok();
}

std::string JsonExceptionText(const std::exception& e) {
  std::string msg = e.what();
  if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos)
    msg = msg.substr(p + 2);
  return msg;
}

Result<Json> ParseJSON(std::string_view text) {
  TRY(CheckJSONDepth(text));
  try {
    Json root;
    JsonTreeBuilder builder(root);
    Json::sax_parse(text, &builder);
    return root;
  } catch (const std::exception& e) {
    return Failf("invalid JSON: {}", JsonExceptionText(e));
  }
}

Json ObjectFromMembers(std::vector<std::pair<std::string, Json>> members) {
  Json obj = Json::object();
  auto& map = obj.get_ref<Json::object_t&>();
  map.reserve(members.size());
  // Small objects keep the map's own look-up; large ones are folded through
  // a hash index and appended to the map's vector directly.
  constexpr size_t kLinearMembers = 16;
  if (members.size() <= kLinearMembers) {
    for (auto& [k, v] : members) {
      auto [it, inserted] = map.emplace(std::move(k), std::move(v));
      if (!inserted) it->second = std::move(v);
    }
    return obj;
  }
  std::unordered_map<std::string_view, size_t> first;  // key -> its member's index
  first.reserve(members.size());
  std::vector<size_t> kept;
  kept.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    auto [it, inserted] = first.emplace(members[i].first, i);
    if (inserted) {
      kept.push_back(i);
    } else {
      members[it->second].second = std::move(members[i].second);
    }
  }
  first.clear();
  using Members = Json::object_t::Container;
  for (size_t i : kept) {
    map.Members::emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return obj;
}

bool JsonTreeBuilder::end_object() {
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  return Put(ObjectFromMembers(std::move(f.members)));
}

bool JsonTreeBuilder::end_array() {
  Json arr = std::move(frames_.back().array);
  frames_.pop_back();
  return Put(std::move(arr));
}

bool JsonTreeBuilder::parse_error(std::size_t, const std::string&,
                                  const nlohmann::detail::exception& ex) {
  errored_ = true;
  if (throw_errors_) throw ex;
  return false;
}

bool JsonTreeBuilder::Put(Json v) {
  if (frames_.empty()) {
    root_ = std::move(v);
  } else if (Frame& f = frames_.back(); f.is_array) {
    f.array.get_ref<Json::array_t&>().push_back(std::move(v));
  } else {
    f.members.emplace_back(std::move(f.key), std::move(v));
  }
  return true;
}

}  // namespace base
