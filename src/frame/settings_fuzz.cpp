// Fuzzes the settings file in each of its formats and the repository
// settings file (.quillbeam.yml): any text gives settings or an error.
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
  (void)qb::frame::ParseQuillbeamYML(std::string(text));
  return 0;
}
