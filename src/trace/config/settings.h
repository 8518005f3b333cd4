// The trace keys of the repository settings file: where traced sessions go,
// whether a failing pre-push hook stops the push, and the organisation and
// workflow they are attested under. Every call reads the file anew;
// LoadTraceSettingsFromYML reads it once for all of them.
//
//   std::string storage = TRY(config::LoadTraceStorageFromYML(root));   // "LOCAL"
//   bool required = config::LoadTraceRequiredFromYML(".");
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::config {

inline constexpr std::string_view kStorageControlPlane = "CONTROL_PLANE";
inline constexpr std::string_view kStorageLocal = "LOCAL";

// "CONTROL_PLANE" or "LOCAL" from a traceStorage value (trimmed, any case;
// empty means CONTROL_PLANE); anything else fails naming the value as given.
base::Result<std::string> ResolveTraceStorage(std::string_view value);

// Each reader takes the settings file that frame::LoadQuillbeamYML finds
// for `dir`; in a submodule without one of its own, that of the checkout
// around it.

// The resolved traceStorage; CONTROL_PLANE without a settings file. Read and
// parse failures of the file are returned as the reader gives them.
base::Result<std::string> LoadTraceStorageFromYML(const std::filesystem::path& dir);

// traceRequired, else the older requireTrace, else false; any failure to
// read the file gives false.
bool LoadTraceRequiredFromYML(const std::filesystem::path& dir);

// The value, or empty when the file or the key is missing or unreadable.
std::string LoadOrganizationFromYML(const std::filesystem::path& dir);
std::string LoadWorkflowFromYML(const std::filesystem::path& dir);

// All four keys above from one read and one parse of the file, each with
// the meaning and the fallbacks of its own function, and projectName as
// frame::LoadProjectFromYML gives it (a hook asks for it beside them).
struct TraceSettings {
  base::Result<std::string> storage;
  bool required = false;
  std::string organization;
  std::string workflow;
  std::string project;
};
TraceSettings LoadTraceSettingsFromYML(const std::filesystem::path& dir);

}  // namespace qb::trace::config
