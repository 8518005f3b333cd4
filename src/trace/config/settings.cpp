/*
 * Finds the settings file that applies to a directory and reads the trace keys from it. Each
 * public loader passes its directory through LoadSettingsFile, which may climb out of submodules,
 * and then picks fields from the result. StorageOf and RequiredOf hold the fallback rules, so the
 * single-key loaders and the combined one agree. Only the storage value carries an error to the
 * caller; the other fields fall back to false or empty.
 */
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

// Whether the repository at `root` is a submodule: git keeps its folder
// inside the superproject's, under modules/.
bool IsSubmodule(const frame::GitDirAndRoot& git) {
  // A git directory such as /repo/.git/modules/lib matches; a plain /repo/.git does not.
  return git.git_dir.string().find("/.git/modules/") != std::string::npos;
}

// The settings file for `dir`; a submodule without one of its own goes by
// the checkout around it, as the assistant's hooks working there do.
Loaded LoadSettingsFile(const std::filesystem::path& dir) {
  Loaded loaded = frame::LoadQuillbeamYML(dir);
  // Only a missing file sends the search outward. A submodule's own file that fails to load is
  // returned as that failure, not hidden by the outer settings.
  if (loaded || !base::Is(loaded.error(), frame::ErrQuillbeamYMLNotFound())) return loaded;
  auto git = frame::FindGitDirAndRootFrom(dir);
  if (!git || !IsSubmodule(*git)) return loaded;
  std::filesystem::path outer = git->root.parent_path();
  // The parent of a filesystem root is itself, so this check ends the recursion there.
  if (outer.empty() || outer == git->root) return loaded;
  // Nested submodules climb one level per call until a file is found or the checkout is no
  // submodule.
  return LoadSettingsFile(outer);
}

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
  // Presence decides, not truth: an explicit traceRequired of false wins over requireTrace set to
  // true.
  if (loaded->config.trace_required) return *loaded->config.trace_required;
  return loaded->config.require_trace.value_or(false);
}

}  // namespace

base::Result<std::string> LoadTraceStorageFromYML(const std::filesystem::path& dir) {
  return StorageOf(LoadSettingsFile(dir));
}

bool LoadTraceRequiredFromYML(const std::filesystem::path& dir) {
  return RequiredOf(LoadSettingsFile(dir));
}

std::string LoadOrganizationFromYML(const std::filesystem::path& dir) {
  auto loaded = LoadSettingsFile(dir);
  return loaded ? loaded->config.organization : std::string();
}

std::string LoadWorkflowFromYML(const std::filesystem::path& dir) {
  auto loaded = LoadSettingsFile(dir);
  return loaded ? loaded->config.workflow_name : std::string();
}

TraceSettings LoadTraceSettingsFromYML(const std::filesystem::path& dir) {
  Loaded loaded = LoadSettingsFile(dir);
  // Both helpers take the failed result too: with an unparsable file, storage holds the error
  // while required is false.
  TraceSettings out{.storage = StorageOf(loaded), .required = RequiredOf(loaded)};
  if (loaded) {
    out.organization = loaded->config.organization;
    out.workflow = loaded->config.workflow_name;
    out.project = loaded->config.project_name;
  }
  return out;
}

}  // namespace qb::trace::config
