// Fuzzes the settings file in each of its formats and the repository
// settings file (.quillbeam.yml): any text gives settings or an error. YAML
// is read both ways, through yaml-cpp's nodes and, as a large file is,
// from libyaml's events; a repository settings file read without the YAML
// reader must give that reader's settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/plain_settings.h"
#include "frame/repository_config.h"
#include "frame/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view format : {"toml", "yaml", "json", "dotenv"}) {
    auto parsed = qb::frame::ParseSettingsText(text, format);
    // What was read can be written back in its own format.
    if (parsed) (void)qb::frame::RenderSettingsText({parsed->begin(), parsed->end()}, format);
  }
  (void)qb::frame::detail::ParseYAMLSettings(text, 0);
  (void)qb::frame::ParseQuillbeamYML(std::string(text));
  if (auto plain = qb::frame::ParsePlainQuillbeamYML(text)) {
    auto yaml = qb::frame::detail::ParseQuillbeamYMLAsYAML(std::string(text));
    if (!yaml || plain->project_name != yaml->project_name ||
        plain->project_version != yaml->project_version ||
        plain->organization != yaml->organization || plain->workflow_name != yaml->workflow_name ||
        plain->trace_storage != yaml->trace_storage || plain->trace_path != yaml->trace_path ||
        plain->trace_required != yaml->trace_required ||
        plain->require_trace != yaml->require_trace)
      std::abort();
  }
  return 0;
}
