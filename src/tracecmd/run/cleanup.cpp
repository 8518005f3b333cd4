#include "tracecmd/run/cleanup.h"

#include <unistd.h>

#include <algorithm>

#include "trace/adapters/registry.h"
#include "trace/githooks/hooks.h"
#include "trace/spec/folder.h"
#include "trace/state/fsio.h"

namespace qb::tracecmd::run {

namespace fs = std::filesystem;

bool TraceRunOwnsState(const trace::state::Store& store) {
  return !store.IsTraceInitialized() || store.IsTraceRunActive();
}

base::Status CleanupTrace(const trace::state::Store& store, const fs::path& dir,
                          const base::Logger& log,
                          const std::vector<const trace::agent::Provider*>& restored) {
  std::vector<base::Error> failures;
  if (store.IsGit()) {
    auto removed = trace::hooks::Uninstall(store.GitDir());
    if (!removed) {
      log.Warn("could not remove git hooks", {{"error", removed.error()}});
      failures.push_back(base::Wrap("remove git hooks", removed.error()));
    } else {
      log.Debug("git hooks removed", {{"path", removed->string()}});
    }
  }
  if (auto st = store.RemoveTraceDir(); !st) {
    log.Warn("could not remove trace directory", {{"error", st.error()}});
    failures.push_back(base::Wrap("remove trace directory", st.error()));
  }
  if (auto st = trace::spec::RemoveDir(dir); !st) {
    log.Warn("could not remove the spec directory", {{"error", st.error()}});
    failures.push_back(base::Wrap("remove spec directory", st.error()));
  }
  // Outside git the store's own folder goes too, when nothing else is in it.
  if (!store.IsGit()) ::rmdir(store.Dir().c_str());
  for (trace::agent::Provider* p : trace::adapters::RegisteredProviders()) {
    if (std::find(restored.begin(), restored.end(), p) != restored.end()) continue;
    base::Status st = trace::state::CheckFoldersInWorkTree(dir, p->SettingsFile(dir));
    if (st) st = p->UninstallHooks(dir);
    if (!st) {
      log.Warn("could not remove agent hooks", {{"provider", p->Name()}, {"error", st.error()}});
      failures.push_back(base::Wrapf(st.error(), "uninstall {} hooks: {}", p->Name()));
    } else {
      log.Debug("agent hooks removed", {{"provider", p->Name()}});
    }
  }
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Error::Join(std::move(failures)));
}

}  // namespace qb::tracecmd::run
