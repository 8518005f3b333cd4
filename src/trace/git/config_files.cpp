#include "trace/git/config_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace qb::trace::git {

namespace fs = std::filesystem;

namespace {

// git's own character classes: ASCII only, and no vertical tab or form
// feed among the spaces.
bool ConfigSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ConfigAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool KeyChar(int c) { return ConfigAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char LowerAscii(int c) { return char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Reads a settings text as git's parser does: a line break is "\n" or
// "\r\n", and the end of the text reads as one last line break.
class ConfigScanner {
 public:
  explicit ConfigScanner(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }
  bool eof() const { return eof_; }
  int Next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
    return c;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
  bool eof_ = false;
};

// The rest of a "[section]" header after its opening bracket, as
// "name" or "name.subsection" with the name in lower case.
std::optional<std::string> SectionHeader(ConfigScanner& in) {
  std::string name;
  int c;
  for (;;) {
    c = in.Next();
    if (in.eof()) return std::nullopt;
    if (c == ']') return name;
    if (ConfigSpace(c)) break;
    if (!KeyChar(c) && c != '.') return std::nullopt;
    name += LowerAscii(c);
  }
  // [name "subsection"]: the subsection keeps its case and its escapes.
  while (ConfigSpace(c)) {
    if (c == '\n') return std::nullopt;
    c = in.Next();
  }
  if (c != '"') return std::nullopt;
  name += '.';
  for (;;) {
    c = in.Next();
    if (c == '\n') return std::nullopt;
    if (c == '"') break;
    if (c == '\\') {
      c = in.Next();
      if (c == '\n') return std::nullopt;
    }
    name += char(c);
  }
  if (in.Next() != ']') return std::nullopt;
  return name;
}

// A value after its "=", to the end of its line: quotes, escapes, line
// continuations and comments as git reads them.
std::optional<std::string> ConfigValue(ConfigScanner& in) {
  std::string out;
  bool quote = false, comment = false;
  size_t space = 0;
  for (;;) {
    int c = in.Next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      return out;
    }
    if (comment) continue;
    if (ConfigSpace(c) && !quote) {
      if (!out.empty()) ++space;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    out.append(space, ' ');
    space = 0;
    if (c == '\\') {
      c = in.Next();
      switch (c) {
        case '\n':
          if (in.eof()) return std::nullopt;
          continue;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'n':
          c = '\n';
          break;
        case '\\':
        case '"':
          break;
        default:
          return std::nullopt;
      }
      out += char(c);
      continue;
    }
    if (c == '"') {
      quote = !quote;
      continue;
    }
    out += char(c);
  }
}

constexpr int kMaxIncludeDepth = 10;
constexpr size_t kMaxIncludedFiles = 64;

bool IncludesFiles(std::string_view section) {
  std::string_view name = section.substr(0, section.find('.'));
  return name == "include" || name == "includeif";
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out += LowerAscii(static_cast<unsigned char>(c));
  return out;
}

// Settings git takes from the environment that could set the key or bring
// in a file that does.
bool EnvironmentMaySet(std::string_view section, std::string_view key) {
  const std::string name = std::string(section) + "." + std::string(key);
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("GIT_CONFIG=")) return true;
    if (!v.starts_with("GIT_CONFIG_PARAMETERS=") && !v.starts_with("GIT_CONFIG_KEY_")) continue;
    std::string lower = LowerText(v);
    if (lower.find(name) != std::string::npos || lower.find("include") != std::string::npos)
      return true;
  }
  return false;
}

// Every settings file that git or libgit2 reads besides the repository's:
// libgit2 takes the system file and the user's files in HOME whatever the
// environment says, git takes the ones the environment names instead.
std::optional<std::vector<fs::path>> FilesOfEither() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Without HOME libgit2 asks the password database; an empty XDG folder
  // it takes as a relative one.
  if (!home || !*home || (xdg && !*xdg)) return std::nullopt;
  std::vector<fs::path> files = {"/etc/gitconfig"};
  for (const char* named : {"GIT_CONFIG_SYSTEM", "GIT_CONFIG_GLOBAL"}) {
    if (const char* f = std::getenv(named)) {
      if (!*f) return std::nullopt;
      files.emplace_back(f);
    }
  }
  files.push_back(xdg ? fs::path(xdg) / "git" / "config"
                      : fs::path(home) / ".config" / "git" / "config");
  files.push_back(fs::path(home) / ".gitconfig");
  return files;
}

bool SettingsFilePresent(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<SettingInText> FindSetting(std::string_view text, std::string_view section,
                                         std::string_view key) {
  SettingInText found;
  ConfigScanner in(text);
  std::optional<std::string> current;  // none before the first header
  bool comment = false;
  for (;;) {
    int c = in.Next();
    if (c == '\n') {
      if (in.eof()) return found;
      comment = false;
      continue;
    }
    if (comment || ConfigSpace(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      current = SectionHeader(in);
      if (!current) return std::nullopt;
      continue;
    }
    if (!ConfigAlpha(c) || !current) return std::nullopt;
    std::string name(1, LowerAscii(c));
    for (;;) {
      c = in.Next();
      if (in.eof() || !KeyChar(c)) break;
      name += LowerAscii(c);
    }
    while (c == ' ' || c == '\t') c = in.Next();
    std::optional<std::string> value;
    if (c != '\n') {
      if (c != '=') return std::nullopt;
      value = ConfigValue(in);
      if (!value) return std::nullopt;
    }
    if (IncludesFiles(*current) && name == "path") {
      // git takes a path of no value for an error.
      if (!value) return std::nullopt;
      found.includes.push_back(*value);
    } else if (*current == section && name == key) {
      found.found = true;
      found.value = std::move(value);
    }
    if (in.eof()) return found;
  }
}

bool SettingPlainlyUnset(const fs::path& git_dir, const fs::path& common_dir,
                         std::string_view section, std::string_view key) {
  if (EnvironmentMaySet(section, key)) return false;
  if (SettingsFilePresent(git_dir / "config.worktree") ||
      SettingsFilePresent(common_dir / "config.worktree"))
    return false;
  auto files = FilesOfEither();
  if (!files) return false;
  files->push_back(common_dir / "config");
  // Every file an include names is read whatever its condition: a file
  // that is not included sets nothing, so reading it too only costs time.
  std::vector<std::pair<fs::path, int>> queue;  // a file and its include depth
  for (const fs::path& f : *files) queue.emplace_back(f, 0);
  for (size_t i = 0; i < queue.size(); ++i) {
    const auto [file, depth] = queue[i];
    auto text = base::ReadFileIfExists(file);
    if (!text) return false;
    if (!*text) continue;
    auto setting = FindSetting(**text, section, key);
    if (!setting || (setting->found && (!setting->value || !setting->value->empty()))) return false;
    for (const std::string& inc : setting->includes) {
      // git stops at ten levels; "~user" and "%(prefix)" are left to it.
      if (depth >= kMaxIncludeDepth || queue.size() >= kMaxIncludedFiles) return false;
      fs::path named;
      if (inc.starts_with("~/")) {
        named = fs::path(std::getenv("HOME")) / inc.substr(2);
      } else if (inc.starts_with("~") || inc.starts_with("%(") || inc.empty()) {
        return false;
      } else {
        named = fs::path(inc).is_absolute() ? fs::path(inc) : file.parent_path() / inc;
      }
      queue.emplace_back(std::move(named), depth + 1);
    }
  }
  return true;
}

}  // namespace qb::trace::git
