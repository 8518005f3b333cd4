// The repository settings file read without the YAML reader when it is made
// of the lines `init` and the key update write: blank lines, comments and
// `key: value` at the left margin with a one-line plain value. Every hook
// reads the file in a fresh process, where the YAML reader's first document
// costs more than the rest of the hook's reads.
//
//   if (auto c = frame::ParsePlainQuillbeamYML(text)) return *c;
//   return frame::detail::ParseQuillbeamYMLAsYAML(text);  // anything else
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "frame/repository_config.h"

namespace qb::frame {

// ParseQuillbeamYML's settings of a text of such lines; none for any other
// text, and for one whose known keys the YAML reader would refuse.
std::optional<QuillbeamYML> ParsePlainQuillbeamYML(std::string_view text);

namespace detail {
// ParseQuillbeamYML through the YAML reader whatever the text: what the
// plain reading must give wherever it gives anything.
base::Result<QuillbeamYML> ParseQuillbeamYMLAsYAML(const std::string& text);

// The keys both readers take, in the order the YAML reader checks them.
struct TextKey {
  std::string_view name;
  std::string QuillbeamYML::*field;
};
inline constexpr TextKey kTextKeys[] = {
    {"projectName", &QuillbeamYML::project_name},
    {"projectVersion", &QuillbeamYML::project_version},
    {"organization", &QuillbeamYML::organization},
    {"workflowName", &QuillbeamYML::workflow_name},
    {"traceStorage", &QuillbeamYML::trace_storage},
    {"tracePath", &QuillbeamYML::trace_path},
};
struct FlagKey {
  std::string_view name;
  std::optional<bool> QuillbeamYML::*field;
};
inline constexpr FlagKey kFlagKeys[] = {
    {"traceRequired", &QuillbeamYML::trace_required},
    {"requireTrace", &QuillbeamYML::require_trace},
};
}  // namespace detail

}  // namespace qb::frame
