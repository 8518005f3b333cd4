#include "trace/config/settings.h"

#include "base/gotext.h"
#include "frame/repository_config.h"

namespace qb::trace::config {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> ResolveTraceStorage(std::string_view value) {
  std::string up(TrimSpace(value));
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up.empty()) return std::string(kStorageControlPlane);
  if (up == kStorageControlPlane || up == kStorageLocal) return up;
  return base::Failf("unknown traceStorage {} in .quillbeam.yml: use {} or {}",
                     base::QuoteCut(value), kStorageControlPlane, kStorageLocal);
}

namespace {

using Loaded = base::Result<frame::LoadedQuillbeamYML>;

base::Result<std::string> StorageOf(const Loaded& loaded) {
  if (!loaded) {
    if (base::Is(loaded.error(), frame::ErrQuillbeamYMLNotFound()))
      return std::string(kStorageControlPlane);
    return base::Fail(loaded.error());
  }
  return ResolveTraceStorage(loaded->config.trace_storage);
}

bool RequiredOf(const Loaded& loaded) {
  if (!loaded) return false;
  if (loaded->config.trace_required) return *loaded->config.trace_required;
  return loaded->config.require_trace.value_or(false);
}

}  // namespace

base::Result<std::string> LoadTraceStorageFromYML(const std::filesystem::path& dir) {
  return StorageOf(frame::LoadQuillbeamYML(dir));
}

bool LoadTraceRequiredFromYML(const std::filesystem::path& dir) {
  return RequiredOf(frame::LoadQuillbeamYML(dir));
}

std::string LoadOrganizationFromYML(const std::filesystem::path& dir) {
  auto loaded = frame::LoadQuillbeamYML(dir);
  return loaded ? loaded->config.organization : std::string();
}

std::string LoadWorkflowFromYML(const std::filesystem::path& dir) {
  auto loaded = frame::LoadQuillbeamYML(dir);
  return loaded ? loaded->config.workflow_name : std::string();
}

TraceSettings LoadTraceSettingsFromYML(const std::filesystem::path& dir) {
  Loaded loaded = frame::LoadQuillbeamYML(dir);
  TraceSettings out{.storage = StorageOf(loaded), .required = RequiredOf(loaded)};
  if (loaded) {
    out.organization = loaded->config.organization;
    out.workflow = loaded->config.workflow_name;
    out.project = loaded->config.project_name;
  }
  return out;
}

}  // namespace qb::trace::config
