#include "app/groups.h"

#include "app/prerun.h"
#include "attestation/attestation_cmd.h"
#include "frame/auth_cmd.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/version_cmd.h"

namespace qb::app {

qb::frame::RootGroups CoreGroups() {
  // The pre-run's connection steps belong with the groups that need them.
  InstallPreRunHooks();
  qb::frame::RootGroups g;
  g.auth = [] { return qb::frame::NewAuthCmd(); };
  g.version = [] { return qb::frame::NewVersionCmd(); };
  g.attestation = [] { return qb::attestation::NewAttestationCmd(); };
  return g;
}

base::Status Graft(cli::Command&) { return base::Ok(); }

void RunUpdateCheck(const cli::Args& args) {
  // The settings file is still loaded before the refresh.
  (void)qb::frame::InitConfigFile(args);
}

void NotifyUpdate(cli::Command&, const cli::Args&) {}

}  // namespace qb::app
