#include "app/groups.h"

#include "frame/root.h"
#include "frame/settings.h"

namespace qb::app {

qb::frame::RootGroups CoreGroups() {
  qb::frame::RootGroups g;
  return g;
}

base::Status Graft(cli::Command&) { return base::Ok(); }

void RunUpdateCheck(const cli::Args& args) {
  // The settings file is still loaded before the refresh.
  (void)qb::frame::InitConfigFile(args);
}

void NotifyUpdate(cli::Command&, const cli::Args&) {}

}  // namespace qb::app
