// Fuzzes the settings file in each of its formats and the repository
// settings file (.quillbeam.yml): any text gives settings or an error. YAML
// is read both ways, through yaml-cpp's nodes and, as a large file is,
// from libyaml's events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/repository_config.h"
#include "frame/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view format : {"toml", "yaml", "json", "dotenv"})
    (void)qb::frame::ParseSettingsText(text, format);
  (void)qb::frame::detail::ParseYAMLSettings(text, 0);
  (void)qb::frame::ParseQuillbeamYML(std::string(text));
  return 0;
}
