// The process-wide settings store: explicit values, flags, environment
// variables, the settings file and defaults, in that order of precedence.
//
//   Settings& s = Settings::Global();
//   s.BindFlag("control-plane.API", {.changed = [&]{...}, .value = [&]{...}});
//   s.BindEnv("control-plane.API");          // QUILLBEAM_CONTROL_PLANE_API
//   TRY(s.ReadFile(path));
//   std::string addr = s.GetString("control-plane.API");
//   s.Set("organization", "acme"); TRY(s.WriteConfig());
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qb::frame {

// A setting's value as it is kept in the file: text, boolean, integer,
// float, or any other JSON-like value (lists, kept as they were read).
using SettingValue = base::Json;

// How the store asks a flag about itself.
struct FlagProbe {
  std::function<bool()> changed;        // given on the command line
  std::function<SettingValue()> value;  // its current (typed) value
  std::function<SettingValue()> default_value;
};

// Where a setting's effective value comes from.
enum class SettingSource { kNone, kExplicit, kFlag, kEnv, kFile, kDefault };

// "QUILLBEAM_" plus the key upper-cased with "-" and "." turned into "_".
std::string CalculateEnvVarName(std::string_view key);

// A settings file larger than this is refused: it holds a few keys, and
// parsing costs many times a file's size at every start.
inline constexpr int64_t kMaxSettingsFileBytes = int64_t{4} << 20;

class Settings {
 public:
  static Settings& Global();

  void BindFlag(std::string_view key, FlagProbe probe);
  void BindEnv(std::string_view key);
  void SetDefault(std::string_view key, SettingValue v);
  // An explicit value: beats flag, variable and file for the rest of the run.
  void Set(std::string_view key, SettingValue v);

  // Reads a settings file; the format follows the extension (toml, yaml/yml,
  // json, env/dotenv). Only a regular file of at most kMaxSettingsFileBytes,
  // in a folder, that belong to the caller (or root) and that no other user
  // may change (CheckSettingsOwner). Failures name the file.
  base::Status ReadFile(const std::filesystem::path& path);
  void SetConfigFile(const std::filesystem::path& path) { config_file_ = path; }
  const std::filesystem::path& ConfigFileUsed() const { return config_file_; }

  // Writes every known key with its effective value, atomically and
  // readable by the owner alone, in the format the file's name gives (the
  // format it was read in): TOML, YAML, JSON or dotenv.
  base::Status WriteConfig() const;
  base::Status WriteConfigAs(const std::filesystem::path& path) const;
  base::Result<std::string> Render(std::string_view format) const;

  // A write the user did not ask for (the first run's file, an adopted or
  // dropped organisation) keeps the file's values and those set explicitly
  // during the run, never a flag's or a variable's: one run's --insecure
  // or address must not become every later run's setting.
  base::Status WriteStoredConfig() const;
  base::Status WriteStoredConfigAs(const std::filesystem::path& path) const;
  base::Result<std::string> RenderStored(std::string_view format) const;

  std::optional<SettingValue> Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  bool IsSet(std::string_view key) const;
  SettingSource SourceOf(std::string_view key) const;

  // Every key known in this run, lower-cased.
  std::vector<std::string> AllKeys() const;

  void Reset();  // tests

 private:
  static std::string Norm(std::string_view key);
  std::map<std::string, SettingValue> explicit_;
  std::map<std::string, FlagProbe> flags_;
  std::map<std::string, std::string> envs_;
  std::map<std::string, SettingValue> file_;
  std::map<std::string, SettingValue> defaults_;
  std::filesystem::path config_file_;
};

// A settings file's format: its extension in lower case, without the dot.
std::string SettingsFormatOf(const std::filesystem::path& path);

using SettingsValues = std::vector<std::pair<std::string, SettingValue>>;

// Settings text in `format` ("toml", "yaml"/"yml", "json", "env"/"dotenv")
// that ParseSettingsText reads back to the same flat keys: dotted keys
// nest as tables or objects (dotenv keeps them flat), texts stay texts.
base::Result<std::string> RenderSettingsText(const SettingsValues& values, std::string_view format);

// Parses settings text of the given format into flat lower-case dotted keys.
base::Result<std::map<std::string, SettingValue>> ParseSettingsText(std::string_view text,
                                                                    std::string_view format);

// How many nodes a YAML settings text of `bytes` may expand to through its
// aliases before it is refused as an alias bomb: no text without aliases
// holds more than two nodes a byte.
size_t YamlNodeBudget(size_t bytes);

namespace detail {
// The YAML format alone: through yaml-cpp's nodes below `events_from`
// bytes, from libyaml's events from there on, where yaml-cpp's memory is
// no longer small (ParseSettingsText passes 1 MiB; tests lower it). Parse
// failures are worded by the parser that read the file.
base::Result<std::map<std::string, SettingValue>> ParseYAMLSettings(std::string_view text,
                                                                    size_t events_from);
}  // namespace detail

}  // namespace qb::frame
