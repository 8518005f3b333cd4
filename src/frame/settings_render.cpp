// Settings written back in the format their file was read in: TOML, YAML,
// JSON or dotenv, each read back by ParseSettingsText to the same keys.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

#include "frame/settings.h"

namespace qb::frame {

using base::Json;

namespace {

void PushTomlValue(toml::array& a, const Json& j);

void InsertTomlValue(toml::table& t, const std::string& key, const Json& j) {
  if (j.is_boolean())
    t.insert_or_assign(key, j.get<bool>());
  else if (j.is_number_integer())
    t.insert_or_assign(key, j.get<int64_t>());
  else if (j.is_number_float())
    t.insert_or_assign(key, j.get<double>());
  else if (j.is_string())
    t.insert_or_assign(key, j.get<std::string>());
  else if (j.is_array()) {
    toml::array a;
    for (const auto& e : j) PushTomlValue(a, e);
    t.insert_or_assign(key, std::move(a));
  } else if (j.is_object()) {
    toml::table sub;
    for (auto it = j.begin(); it != j.end(); ++it) InsertTomlValue(sub, it.key(), it.value());
    t.insert_or_assign(key, std::move(sub));
  }
}

void PushTomlValue(toml::array& a, const Json& j) {
  if (j.is_boolean())
    a.push_back(j.get<bool>());
  else if (j.is_number_integer())
    a.push_back(j.get<int64_t>());
  else if (j.is_number_float())
    a.push_back(j.get<double>());
  else if (j.is_string())
    a.push_back(j.get<std::string>());
  else if (j.is_array()) {
    toml::array sub;
    for (const auto& e : j) PushTomlValue(sub, e);
    a.push_back(std::move(sub));
  } else if (j.is_object()) {
    toml::table sub;
    for (auto it = j.begin(); it != j.end(); ++it) InsertTomlValue(sub, it.key(), it.value());
    a.push_back(std::move(sub));
  }
}

// Dotted keys as nested objects: each part but the last an object. A key
// that is also the start of longer keys ("foo" beside "foo.bar", which a
// quoted TOML or JSON key can hold) keeps its value, and the longer keys
// keep the rest of their name as one quoted key beside it, which reads back
// to the same flat keys. Shorter keys sort first, so the value is in place
// before the keys that would nest under it.
Json NestKeys(const SettingsValues& values) {
  std::vector<const std::pair<std::string, SettingValue>*> sorted;
  sorted.reserve(values.size());
  for (const auto& kv : values)
    if (!kv.second.is_null()) sorted.push_back(&kv);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  Json root = Json::object();
  for (const auto* kv : sorted) {
    const std::string& key = kv->first;
    Json* t = &root;
    size_t start = 0;
    for (;;) {
      size_t dot = key.find('.', start);
      if (dot == std::string::npos) break;
      std::string part = key.substr(start, dot - start);
      auto it = t->find(part);
      if (it != t->end() && !it->is_object()) break;  // a value lives there
      if (it == t->end()) (*t)[part] = Json::object();
      t = &(*t)[part];
      start = dot + 1;
    }
    (*t)[key.substr(start)] = kv->second;
  }
  return root;
}

std::string RenderToml(const Json& tree) {
  toml::table root;
  for (auto it = tree.begin(); it != tree.end(); ++it) InsertTomlValue(root, it.key(), it.value());
  std::ostringstream os;
  os << root << "\n";
  return os.str();
}

void EmitYaml(YAML::Emitter& out, const Json& j) {
  if (j.is_object()) {
    out << YAML::BeginMap;
    for (auto it = j.begin(); it != j.end(); ++it) {
      out << YAML::Key << YAML::DoubleQuoted << it.key() << YAML::Value;
      EmitYaml(out, it.value());
    }
    out << YAML::EndMap;
  } else if (j.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& e : j) EmitYaml(out, e);
    out << YAML::EndSeq;
  } else if (j.is_string()) {
    // Quoted, so that a text such as "true" or "8080" stays a text.
    out << YAML::DoubleQuoted << j.get<std::string>();
  } else if (j.is_boolean()) {
    out << YAML::TrueFalseBool << YAML::LowerCase << j.get<bool>();
  } else if (j.is_number_integer()) {
    out << j.get<int64_t>();
  } else if (j.is_number_float()) {
    out << j.get<double>();
  } else {
    out << YAML::Null;
  }
}

std::string RenderYaml(const Json& tree) {
  YAML::Emitter out;
  EmitYaml(out, tree);
  return std::string(out.c_str()) + "\n";
}

// A dotenv value: bare when it holds nothing a reader could take apart,
// else double-quoted with its backslashes, quotes and line ends escaped.
std::string DotenvValue(const Json& v) {
  std::string text;
  if (v.is_string())
    text = v.get<std::string>();
  else if (v.is_boolean())
    text = v.get<bool>() ? "true" : "false";
  else if (v.is_number_integer())
    text = std::to_string(v.get<int64_t>());
  else
    text = v.dump();
  bool bare = !text.empty();
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '#' || c == '\n' ||
        c == '\r' || c == '$' || c == '=' || c == '`') {
      bare = false;
      break;
    }
  }
  if (bare) return text;
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string RenderDotenv(const SettingsValues& values) {
  std::string out;
  for (const auto& [key, v] : values) {
    if (v.is_null()) continue;
    out += key + "=" + DotenvValue(v) + "\n";
  }
  return out;
}

}  // namespace

base::Result<std::string> RenderSettingsText(const SettingsValues& values,
                                             std::string_view format) {
  if (format == "toml") return RenderToml(NestKeys(values));
  if (format == "yaml" || format == "yml") return RenderYaml(NestKeys(values));
  if (format == "json") return NestKeys(values).dump(2) + "\n";
  if (format == "env" || format == "dotenv") return RenderDotenv(values);
  return base::Failf("Unsupported Config Type {}", "\"" + std::string(format) + "\"");
}

}  // namespace qb::frame
