#include "frame/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <optional>

#include "base/files.h"
#include "base/gotext.h"
#include "base/regular_file.h"
#include "frame/settings_location.h"
#include "yamlevents/yaml_events.h"

namespace qb::frame {

using base::Json;

std::string CalculateEnvVarName(std::string_view key) {
  std::string out = "QUILLBEAM_";
  for (char c : key) {
    if (c == '-' || c == '.')
      out += '_';
    else
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string Settings::Norm(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return k;
}

Settings& Settings::Global() {
  static Settings* s = new Settings();
  return *s;
}

void Settings::BindFlag(std::string_view key, FlagProbe probe) {
  flags_[Norm(key)] = std::move(probe);
}
void Settings::BindEnv(std::string_view key) { envs_[Norm(key)] = CalculateEnvVarName(key); }
void Settings::SetDefault(std::string_view key, SettingValue v) { defaults_[Norm(key)] = v; }
void Settings::Set(std::string_view key, SettingValue v) { explicit_[Norm(key)] = v; }

void Settings::Reset() { *this = Settings(); }

namespace {

void Flatten(const Json& j, const std::string& prefix, std::map<std::string, Json>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string k = it.key();
      std::transform(k.begin(), k.end(), k.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      Flatten(it.value(), prefix.empty() ? k : prefix + "." + k, out);
    }
    return;
  }
  if (!prefix.empty()) out[prefix] = j;
}

Json TomlToJson(const toml::node& n) {
  if (auto t = n.as_table()) {
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(t->size());
    for (auto&& [k, v] : *t) members.emplace_back(std::string(k.str()), TomlToJson(v));
    return base::ObjectFromMembers(std::move(members));
  }
  if (auto a = n.as_array()) {
    Json arr = Json::array();
    for (auto&& v : *a) arr.push_back(TomlToJson(v));
    return arr;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  std::ostringstream os;
  if (auto d = n.as_date())
    os << d->get();
  else if (auto t = n.as_time())
    os << t->get();
  else if (auto dt = n.as_date_time())
    os << dt->get();
  return os.str();
}

constexpr int kYamlMaxDepth = 64;
// Past this size a YAML settings file is read from libyaml's events rather
// than yaml-cpp's node graph (see ParseYAMLSettings).
constexpr size_t kYamlEventsFrom = size_t{1} << 20;

// Aliases are expanded into copies, so the nodes written are counted against
// a budget tied to the input's size (as the document reader does): an alias
// bomb is refused instead of exhausting memory.
struct YamlBudget {
  size_t left;
  void Take() {
    if (left == 0) throw std::runtime_error("document expands past its node budget (aliases)");
    --left;
  }
};

void CheckYamlDepth(int depth) {
  if (depth > kYamlMaxDepth) throw std::runtime_error("document nested too deeply");
}

// A scalar as settings read it: quoted ones ("!") stay text, booleans and
// decimal integers are typed.
Json YamlScalar(const std::string& tag, const std::string& s) {
  if (tag == "!") return s;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (!s.empty() && *end == '\0') return v;
  return s;
}

Json YamlToJson(const YAML::Node& n, YamlBudget& budget, int depth = 0) {
  CheckYamlDepth(depth);
  budget.Take();
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      std::vector<std::pair<std::string, Json>> members;
      members.reserve(n.size());
      for (auto it : n) {
        members.emplace_back(it.first.as<std::string>(), YamlToJson(it.second, budget, depth + 1));
      }
      return base::ObjectFromMembers(std::move(members));
    }
    case YAML::NodeType::Sequence: {
      Json a = Json::array();
      for (auto it : n) a.push_back(YamlToJson(it, budget, depth + 1));
      return a;
    }
    case YAML::NodeType::Scalar:
      return YamlScalar(n.Tag(), n.Scalar());
    default:
      return nullptr;
  }
}

// The settings tree built from the parser's events, as YamlToJson builds it
// from yaml-cpp's nodes: keys are texts (a null key reads "null", one that
// is a collection fails as a bad conversion), the same scalars, depth and
// node budget. yaml-cpp's node graph costs hundreds of bytes a node, and
// its scanner holds every token of an open flow collection until it
// closes: a settings file of 10^6 keys (23 MB) took 1.1 GB that way.
class SettingsTreeBuilder : public YAML::EventHandler {
 public:
  explicit SettingsTreeBuilder(size_t budget) : budget_{budget} {}

  // Null for an empty document.
  Json Take() { return root_ ? std::move(*root_) : Json(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (TakeKey("null", Json(nullptr), anchor)) return;
    Start();
    Put(Json(nullptr), anchor, "null");
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Json v = YamlScalar(tag, value);
    if (TakeKey(value, v, anchor)) return;
    Start();
    Put(std::move(v), anchor, value);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const Anchored* a = anchor < anchors_.size() ? &anchors_[anchor] : nullptr;
    // Followed through yaml-cpp's graph, an alias inside its own anchor
    // nests without end.
    if (a == nullptr || !a->complete) throw std::runtime_error("document nested too deeply");
    if (ExpectsKey()) {
      // yaml-cpp names the place of the aliased node.
      if (!a->key) throw YAML::TypedBadConversion<std::string>(a->mark);
      stack_.back().key = *a->key;
      return;
    }
    Expand(a->value);
    Put(Json(a->value), 0, a->key);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(m, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(m, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    bool map = false;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    Json items = Json::array();
    std::vector<std::pair<std::string, Json>> members;
    std::optional<std::string> key;
  };
  struct Anchored {
    Json value;
    std::optional<std::string> key;  // its text as a key; none for a collection
    YAML::Mark mark;
    bool complete = false;
  };

  bool ExpectsKey() const { return !stack_.empty() && stack_.back().map && !stack_.back().key; }
  // A scalar in a key's place becomes the key, uncounted, as YamlToJson
  // never visits keys.
  bool TakeKey(const std::string& text, const Json& value, YAML::anchor_t anchor) {
    if (!ExpectsKey()) return false;
    stack_.back().key = text;
    if (anchor != 0) Remember(anchor, value, text);
    return true;
  }
  int Depth() const { return static_cast<int>(stack_.size()); }
  void Start() {
    CheckYamlDepth(Depth());
    budget_.Take();
  }
  // The copy an alias makes, counted node by node as YamlToJson walks it.
  void Expand(const Json& v) {
    std::vector<std::pair<const Json*, int>> walk{{&v, Depth()}};
    while (!walk.empty()) {
      auto [node, depth] = walk.back();
      walk.pop_back();
      CheckYamlDepth(depth);
      budget_.Take();
      if (!node->is_structured()) continue;
      // Last first, so that the walk goes in document order.
      for (auto it = node->rbegin(); it != node->rend(); ++it) walk.emplace_back(&*it, depth + 1);
    }
  }
  void Open(const YAML::Mark& m, YAML::anchor_t anchor, bool map) {
    if (ExpectsKey()) throw YAML::TypedBadConversion<std::string>(m);
    Start();
    if (anchor != 0) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = Anchored{};
    }
    Frame f;
    f.map = map;
    f.anchor = anchor;
    f.mark = m;
    stack_.push_back(std::move(f));
  }
  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Json v = f.map ? base::ObjectFromMembers(std::move(f.members)) : std::move(f.items);
    Put(std::move(v), f.anchor, std::nullopt, f.mark);
  }
  void Remember(YAML::anchor_t anchor, const Json& v, std::optional<std::string> key,
                YAML::Mark mark = {}) {
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    anchors_[anchor] = Anchored{v, std::move(key), mark, true};
  }
  void Put(Json v, YAML::anchor_t anchor, std::optional<std::string> key, YAML::Mark mark = {}) {
    if (anchor != 0) Remember(anchor, v, std::move(key), mark);
    if (stack_.empty()) {
      if (!root_) root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (!f.map) {
      f.items.push_back(std::move(v));
      return;
    }
    f.members.emplace_back(std::move(*f.key), std::move(v));
    f.key.reset();
  }

  YamlBudget budget_;
  std::vector<Frame> stack_;
  std::optional<Json> root_;
  std::vector<Anchored> anchors_;
};

// A double-quoted dotenv value's escapes, as the dotenv writers put them:
// "\n", "\r", "\\" and "\"". Any other backslash stays as it is.
std::string UnquoteDotenv(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[i + 1];
    if (n == 'n' || n == 'r' || n == '\\' || n == '"') {
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

base::Result<std::map<std::string, SettingValue>> ParseSettingsText(std::string_view text,
                                                                    std::string_view format) {
  std::map<std::string, SettingValue> out;
  Json tree;
  if (format == "toml") {
    try {
      toml::table t = toml::parse(text);
      tree = TomlToJson(t);
    } catch (const toml::parse_error& e) {
      return base::Failf("While parsing config: toml: line {}, column {}: {}",
                         e.source().begin.line, e.source().begin.column, e.description());
    }
  } else if (format == "yaml" || format == "yml") {
    return detail::ParseYAMLSettings(text, kYamlEventsFrom);
  } else if (format == "json") {
    auto j = base::ParseJSON(text);
    if (!j) {
      // The reader quotes what it read last ("; last read: '\"ghp_…'"):
      // in a file that holds the API token, that may be the token.
      std::string why = j.error().Message();
      if (size_t at = why.find("; last read: "); at != std::string::npos) why.resize(at);
      return base::Fail(base::Wrap("While parsing config", base::Error::New(std::move(why))));
    }
    tree = *j;
    if (!tree.is_object()) return base::Fail("While parsing config: json: not an object");
  } else if (format == "env" || format == "dotenv") {
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
      auto b = line.find_first_not_of(" \t");
      if (b == std::string::npos || line[b] == '#') continue;
      line = line.substr(b);
      if (line.rfind("export ", 0) == 0) line = line.substr(7);
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      while (!k.empty() && k.back() == ' ') k.pop_back();
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
        v = v.substr(1, v.size() - 2);
      } else if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = UnquoteDotenv(std::string_view(v).substr(1, v.size() - 2));
      }
      std::transform(k.begin(), k.end(), k.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      out[k] = v;
    }
    return out;
  } else {
    return base::Failf("Unsupported Config Type {}", base::Quote(format));
  }
  Flatten(tree, "", out);
  return out;
}

size_t YamlNodeBudget(size_t bytes) { return 2 * bytes + 10000; }

namespace detail {

base::Result<std::map<std::string, SettingValue>> ParseYAMLSettings(std::string_view text,
                                                                    size_t events_from) {
  Json tree;
  try {
    YamlBudget budget{YamlNodeBudget(text.size())};
    if (text.size() >= events_from) {
      SettingsTreeBuilder builder(budget.left);
      if (auto read = yamlevents::Read(text, builder, {.first_document_only = true}); !read) {
        return base::Fail(base::Wrap("While parsing config", read.error()));
      }
      tree = builder.Take();
      if (tree.is_null()) tree = Json::object();
    } else {
      // Small files, every real one, keep yaml-cpp's reading and its
      // wording of a parse failure.
      YAML::Node n = YAML::Load(std::string(text));
      tree = n.IsNull() ? Json::object() : YamlToJson(n, budget);
    }
    if (!tree.is_object()) return base::Fail("While parsing config: yaml: not a mapping");
  } catch (const std::exception& e) {
    return base::Failf("While parsing config: yaml: {}", e.what());
  }
  std::map<std::string, SettingValue> out;
  Flatten(tree, "", out);
  return out;
}

}  // namespace detail

std::string SettingsFormatOf(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext = ext.substr(1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

base::Status Settings::ReadFile(const std::filesystem::path& path) {
  std::string ext = SettingsFormatOf(path);
  static const char* kKnown[] = {"toml", "yaml", "yml", "json", "env", "dotenv"};
  if (std::find(std::begin(kKnown), std::end(kKnown), ext) == std::end(kKnown))
    return base::Failf("Unsupported Config Type {}", base::Quote(ext));
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return base::Failf("read {}: is a directory", path.string());
  // A settings file holds a few keys: a huge one would cost many times its
  // size to parse at every start, and a FIFO or a device would never end.
  auto f = base::RegularFile::Open(path);
  if (!f) {
    const base::FileFailure& e = f.error();
    if (e.kind == base::FileFailure::kNotRegular)
      return base::Failf("read {}: not a regular file", path.string());
    return base::Fail(base::ErrnoError("open " + path.string(), e.err));
  }
  // The file names the control plane the token goes to: one that another
  // user made or can change is not the caller's.
  TRY(CheckSettingsOwner("settings file", path, f->stat()));
  TRY(CheckSettingsFolder(path.parent_path()));
  auto text = f->ReadAll(kMaxSettingsFileBytes);
  if (!text) {
    if (text.error().kind == base::FileFailure::kTooLarge)
      return base::Failf("read {}: larger than {} bytes, the most a settings file may hold",
                         path.string(), kMaxSettingsFileBytes);
    return base::Fail(base::ErrnoError("read " + path.string(), text.error().err));
  }
  auto parsed = ParseSettingsText(*text, ext);
  if (!parsed) return base::Fail(base::Wrap("read " + path.string(), parsed.error()));
  file_ = std::move(*parsed);
  config_file_ = path;
  return base::Ok();
}

std::optional<SettingValue> Settings::Get(std::string_view key) const {
  std::string k = Norm(key);
  switch (SourceOf(k)) {
    case SettingSource::kExplicit:
      return explicit_.at(k);
    case SettingSource::kFlag:
      return flags_.at(k).value();
    case SettingSource::kEnv:
      return Json(std::getenv(envs_.at(k).c_str()));
    case SettingSource::kFile:
      return file_.at(k);
    case SettingSource::kDefault:
      if (auto it = flags_.find(k); it != flags_.end() && it->second.default_value)
        return it->second.default_value();
      return defaults_.at(k);
    case SettingSource::kNone:
      break;
  }
  return std::nullopt;
}

SettingSource Settings::SourceOf(std::string_view key) const {
  std::string k = Norm(key);
  if (explicit_.contains(k)) return SettingSource::kExplicit;
  if (auto it = flags_.find(k); it != flags_.end() && it->second.changed && it->second.changed())
    return SettingSource::kFlag;
  if (auto it = envs_.find(k); it != envs_.end()) {
    const char* v = std::getenv(it->second.c_str());
    if (v && *v) return SettingSource::kEnv;
  }
  if (file_.contains(k)) return SettingSource::kFile;
  if (auto it = flags_.find(k); it != flags_.end() && it->second.default_value)
    return SettingSource::kDefault;
  if (defaults_.contains(k)) return SettingSource::kDefault;
  return SettingSource::kNone;
}

bool Settings::IsSet(std::string_view key) const { return Get(key).has_value(); }

std::string Settings::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  return v->dump();
}

bool Settings::GetBool(std::string_view key) const {
  auto v = Get(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }
  return false;
}

int64_t Settings::GetInt(std::string_view key) const {
  auto v = Get(key);
  if (!v) return 0;
  if (v->is_number()) return v->get<int64_t>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    return (!s.empty() && *end == '\0') ? n : 0;
  }
  return 0;
}

std::vector<std::string> Settings::AllKeys() const {
  std::vector<std::string> keys;
  auto add = [&](const std::string& k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  for (auto& [k, _] : file_) add(k);
  for (auto& [k, _] : flags_) add(k);
  for (auto& [k, _] : envs_) add(k);
  for (auto& [k, _] : explicit_) add(k);
  for (auto& [k, _] : defaults_) add(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

base::Result<std::string> Settings::Render(std::string_view format) const {
  SettingsValues values;
  for (const std::string& key : AllKeys()) {
    if (auto v = Get(key)) values.emplace_back(key, std::move(*v));
  }
  return RenderSettingsText(values, format);
}

base::Result<std::string> Settings::RenderStored(std::string_view format) const {
  std::map<std::string, Json> kept = file_;
  for (const auto& [k, v] : explicit_) kept[k] = v;
  return RenderSettingsText({kept.begin(), kept.end()}, format);
}

namespace {

// A settings file kept as a symbolic link (a dotfile manager's) is written
// where the link leads, so the link stays a link: the file at the end of the
// chain, which must be a regular file or not exist yet.
base::Result<std::filesystem::path> SettingsWriteTarget(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return base::Fail(base::ErrnoError("write " + path.string(), errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISREG(st.st_mode))
        return base::Failf("write {}: {} is not a regular file", path.string(), p.string());
      return p;
    }
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) return base::Fail(base::ErrnoError("write " + path.string(), ec.value()));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return base::Fail(base::ErrnoError("write " + path.string(), ELOOP));
}

// The settings text for `path` in the format its name gives, or the
// refusal naming the file: a settings file is never rewritten in another
// format than the one it is read in.
base::Status WriteSettingsAs(
    const std::filesystem::path& path,
    const std::function<base::Result<std::string>(std::string_view)>& render) {
  std::string format = SettingsFormatOf(path);
  auto text = render(format);
  if (!text) return base::Fail(base::Wrap("write " + path.string(), text.error()));
  return base::WriteFileAtomic(TRY(SettingsWriteTarget(path)), *text, 0600);
}

}  // namespace

base::Status Settings::WriteStoredConfigAs(const std::filesystem::path& path) const {
  return WriteSettingsAs(path, [this](std::string_view f) { return RenderStored(f); });
}

base::Status Settings::WriteStoredConfig() const {
  if (config_file_.empty()) return base::Fail("no config file in use");
  return WriteStoredConfigAs(config_file_);
}

base::Status Settings::WriteConfigAs(const std::filesystem::path& path) const {
  return WriteSettingsAs(path, [this](std::string_view f) { return Render(f); });
}

base::Status Settings::WriteConfig() const {
  if (config_file_.empty()) return base::Fail("no config file in use");
  return WriteConfigAs(config_file_);
}

}  // namespace qb::frame
